// Capture targets with their thumbnails, the share with its live statistics, and live audio.
import { $, formValues, invoke, randomSsrc, rejectionText, run } from './ipc.js';

async function loadThumbnail(target, img, note) {
  try {
    img.src = await invoke('get_capture_thumbnail', { targetId: target.id });
  } catch (err) {
    img.remove();
    note.textContent = rejectionText(err);
    note.className = 'thumb-error';
  }
}

export async function refreshTargets() {
  const list = $('targets-list');
  const selects = [$('share-target'), $('audio-target')];
  const targets = await run('list_capture_targets', {}, $('targets-error'));
  if (!targets) return;
  list.replaceChildren();
  for (const select of selects) select.replaceChildren();
  if (targets.length === 0) $('targets-error').textContent = 'No capture targets.';
  for (const t of targets) {
    const item = document.createElement('li');
    item.dataset.targetId = t.id;
    const img = document.createElement('img');
    img.alt = `${t.kind}: ${t.name}`;
    const note = document.createElement('span');
    note.textContent = `${t.kind} · ${t.name}`;
    item.append(img, note);
    list.append(item);
    for (const select of selects) select.append(new Option(`${t.name} (${t.kind})`, t.id));
    loadThumbnail(t, img, note);
  }
}

// The share panel inside `root` (the elements of the ids below), calling the native side
// through `call` (ipc.js's invoke unless given).
//
// Each start and stop takes the next turn. A start shows "Starting…" at once and is the panel's
// share from then on: its answer sets what the panel shows (a start answered after a newer start
// changes nothing; a start held for a seat is answered once one comes free, or at once, never
// started, when a newer start or a stop comes first). A stop decides only once it is answered:
// answered, the panel is not sharing and shows no statistics; refused, nothing was stopped, so
// the panel shows the refusal and goes on with the start as it stood (still starting, or sharing
// with its statistics polled), and a start answered meanwhile is shown then.
export function sharePanel(root, call = invoke) {
  const el = (id) => root.querySelector(`#${id}`);
  let shareTurn = 0;
  let startTurn = 0; // the panel's start
  let startAnswer; // its answer once it came: {refusal} or {ip, port}
  let startingText = '';
  let stopsUnanswered = 0; // stops sent since that start, not answered yet
  let stopped = false; // a stop since that start was answered: nothing runs
  let gaveUp = false; // that start was still unanswered when a stop that went through was sent
  let statsTimer = 0;
  let startsUnanswered = 0;

  const setState = (text) => {
    el('share-state').textContent = text;
  };
  const stopStats = () => {
    clearInterval(statsTimer);
    statsTimer = 0;
  };
  // The starts sent and not answered yet, for whoever watches the panel.
  const countUnanswered = (change) => {
    startsUnanswered += change;
    el('share-state').dataset.startsUnanswered = String(startsUnanswered);
  };
  // `cmd`'s answer, or undefined when it was refused (the refusal shown in `errorEl`).
  const runShown = async (cmd, args, errorEl) => {
    try {
      const answer = await call(cmd, args);
      if (errorEl) errorEl.textContent = '';
      return answer;
    } catch (err) {
      if (errorEl) errorEl.textContent = rejectionText(err);
      return undefined;
    }
  };

  async function pollStats() {
    const turn = shareTurn;
    const stats = await runShown('get_native_capture_stats', {}, null);
    const error = await runShown('get_native_capture_error', {}, null);
    if (turn !== shareTurn || !statsTimer) return;
    el('share-stats').textContent = stats ? JSON.stringify(stats, null, 1) : '';
    if (error) el('share-error').textContent = error;
  }

  // What the panel's start stands at, shown: starting, refused, or sharing with its statistics.
  function showStart() {
    stopStats();
    if (startAnswer === undefined) {
      setState(startingText);
    } else if (startAnswer.refusal !== undefined) {
      el('share-error').textContent = startAnswer.refusal;
      setState('Not sharing.');
    } else {
      setState(`Sharing to ${startAnswer.ip}:${startAnswer.port}.`);
      statsTimer = setInterval(pollStats, 1000);
      pollStats();
    }
  }

  async function start(e) {
    e.preventDefault();
    const turn = ++shareTurn;
    const replacesPending = startTurn !== 0 && startAnswer === undefined && !stopped;
    startTurn = turn;
    startAnswer = undefined;
    stopsUnanswered = 0;
    stopped = false;
    gaveUp = false;
    stopStats();
    const v = formValues(el('share-form'));
    const args = {
      targetId: v.targetId ?? '',
      ip: v.ip,
      port: Number(v.port),
      ssrc: randomSsrc(),
      payloadType: v.codec === 'av1' ? 98 : 96,
      bitrateBps: 2_500_000,
      maxWidth: 1920,
      maxHeight: 1080,
      fps: Number(v.fps),
      codec: v.codec,
      h264Baseline: false,
      svc: false,
    };
    el('share-error').textContent = '';
    el('share-stats').textContent = '';
    startingText = replacesPending ? 'Starting… (the start before it was given up)' : 'Starting…';
    setState(startingText);
    countUnanswered(1);
    let answer = { ip: args.ip, port: args.port };
    try {
      await call('start_native_capture', args);
    } catch (err) {
      answer = { refusal: rejectionText(err) };
    }
    countUnanswered(-1);
    if (turn !== startTurn) return;
    startAnswer = answer;
    // A stop sent since decides what is shown once it is answered.
    if (stopsUnanswered > 0 || stopped) return;
    showStart();
  }

  async function stop() {
    ++shareTurn;
    const forStart = startTurn;
    const waiting = startTurn !== 0 && startAnswer === undefined;
    ++stopsUnanswered;
    stopStats();
    const stoppedNow = (await runShown('stop_native_capture', {}, el('share-error'))) !== undefined;
    if (forStart !== startTurn) return; // a newer start is the panel's share
    --stopsUnanswered;
    if (stoppedNow) {
      stopped = true;
      gaveUp = gaveUp || waiting;
    }
    if (stopsUnanswered > 0) return; // the last stop sent decides
    if (stopped) {
      el('share-stats').textContent = '';
      setState(gaveUp ? 'Not sharing (the start was given up).' : 'Not sharing.');
    } else if (startTurn !== 0) {
      // Refused: nothing was stopped; the refusal stays shown.
      const refusal = el('share-error').textContent;
      showStart();
      el('share-error').textContent = refusal;
    }
  }

  el('share-form').addEventListener('submit', start);
  el('share-stop').addEventListener('click', stop);
}

let audioTimer = 0;

// The stream runs on its own; a failure (a bad address, a lost source) is read back here.
async function pollAudioError() {
  const error = await run('get_native_audio_error', {}, null);
  if (!error) return;
  clearInterval(audioTimer);
  $('audio-error').textContent = error;
  $('audio-state').textContent = 'Not sending.';
}

async function startAudio(e) {
  e.preventDefault();
  clearInterval(audioTimer);
  const v = formValues($('audio-form'));
  const args = { targetId: v.targetId ?? '', ip: v.ip, port: Number(v.port), ssrc: randomSsrc(), payloadType: 111 };
  $('audio-state').textContent = 'Starting…';
  if ((await run('start_native_audio', args, $('audio-error'))) === undefined) {
    $('audio-state').textContent = 'Not sending.';
    return;
  }
  $('audio-state').textContent = `Sending to ${args.ip}:${args.port}.`;
  audioTimer = setInterval(pollAudioError, 500);
  pollAudioError();
}

async function stopAudio() {
  clearInterval(audioTimer);
  await run('stop_native_audio', {}, $('audio-error'));
  $('audio-state').textContent = 'Not sending.';
}

export function setupCapture() {
  $('targets-refresh').addEventListener('click', refreshTargets);
  sharePanel($('share-panel'));
  $('audio-form').addEventListener('submit', startAudio);
  $('audio-stop').addEventListener('click', stopAudio);
  refreshTargets();
}
