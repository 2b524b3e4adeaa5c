// Instant replay: start and stop the ring, save a clip from it with its progress shown, and
// the saved clip's record. Clips saved by the clip bind arrive as events.
import { $, run, listen, formValues } from './ipc.js';

let saving = false;

function setState(text) {
  $('replay-state').textContent = text;
}

function showRecord(record, how) {
  const view = $('replay-record');
  view.replaceChildren();
  const rows = [
    ['File', record.path],
    ['Game', record.game],
    ['Duration', `${(record.durationMs / 1000).toFixed(1)} s`],
    ['Saved', new Date(record.createdMs).toLocaleString()],
    ['Size', `${record.sizeBytes} bytes`],
    ['Audio tracks', record.audioTracks.join(', ')],
  ];
  for (const [name, value] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = name;
    const dd = document.createElement('dd');
    dd.textContent = value;
    view.append(dt, dd);
  }
  view.dataset.path = record.path;
  view.dataset.durationMs = String(record.durationMs);
  view.dataset.how = how;
  view.hidden = false;
}

// The first field that is empty or out of its range, said in words; null when every field is
// in range, so that the program is only asked for what it takes.
function outOfRange(form) {
  for (const input of form.querySelectorAll('input[type=number]')) {
    if (input.checkValidity()) continue;
    const label = form.querySelector(`label[for="${input.id}"]`).textContent;
    return input.max
      ? `${label}: a whole number from ${input.min} to ${input.max}.`
      : `${label}: a whole number of at least ${input.min}.`;
  }
  return null;
}

async function start(event) {
  event.preventDefault();
  const problem = outOfRange($('replay-form'));
  if (problem) {
    $('replay-error').textContent = problem;
    return;
  }
  const v = formValues($('replay-form'));
  const args = {
    width: Number(v.width),
    height: Number(v.height),
    fps: Number(v.fps),
    bitrateKbps: Number(v.bitrateKbps),
    codec: v.codec,
    gameOnly: $('replay-game-only').checked,
    windowSeconds: Number(v.windowSeconds),
  };
  setState('Starting…');
  const answer = await run('start_instant_replay', args, $('replay-error'));
  if (answer === undefined) {
    setState('Off.');
    return;
  }
  setState(args.gameOnly ? 'On: recording while a game runs.' : 'On: recording the screen.');
  $('replay-panel').dataset.running = 'true';
}

async function stop() {
  setState('Stopping…');
  await run('stop_instant_replay_sync', {}, $('replay-error'));
  setState('Off.');
  $('replay-panel').dataset.running = 'false';
}

async function save() {
  if (saving) return;
  saving = true;
  const button = $('replay-save');
  const progress = $('replay-progress');
  button.disabled = true;
  progress.hidden = false;
  progress.removeAttribute('value');
  $('replay-save-state').textContent = 'Saving clip…';
  try {
    const record = await run('save_instant_replay_clip', {}, $('replay-error'));
    if (record === undefined) {
      $('replay-save-state').textContent = 'Clip not saved.';
    } else {
      $('replay-save-state').textContent = 'Clip saved.';
      showRecord(record, 'button');
    }
  } finally {
    progress.hidden = true;
    button.disabled = false;
    saving = false;
  }
}

export async function setupReplay() {
  $('replay-form').addEventListener('submit', start);
  $('replay-stop').addEventListener('click', stop);
  $('replay-save').addEventListener('click', save);
  setState('Off.');
  try {
    await listen('replay-clip-staged', (event) => {
      $('replay-save-state').textContent = 'Clip saved by the clip bind.';
      showRecord(event.payload, 'bind');
    });
    await listen('replay-clip-error', (event) => {
      $('replay-save-state').textContent = 'Clip bind failed.';
      $('replay-error').textContent = String(event.payload);
    });
  } catch (err) {
    $('replay-error').textContent = String(err);
  }
}
