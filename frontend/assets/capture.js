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

// The share as the page shows it. Each start and stop takes the next turn, and only the latest
// turn writes the state: a start answered after a newer start or a stop (a start held for a seat
// is answered once one comes free, or at once, never started, when a newer start or a stop comes
// first) changes nothing of what the page shows, and starts no statistics timer.
let shareTurn = 0;
let statsTimer = 0;
let startPending = false; // the latest start is not answered yet
let startsUnanswered = 0;

function setShareState(text) {
  $('share-state').textContent = text;
}

function stopStats() {
  clearInterval(statsTimer);
  statsTimer = 0;
}

// The starts sent and not answered yet, for whoever watches the panel.
function countUnanswered(change) {
  startsUnanswered += change;
  $('share-state').dataset.startsUnanswered = String(startsUnanswered);
}

async function pollStats() {
  const turn = shareTurn;
  const stats = await run('get_native_capture_stats', {}, null);
  const error = await run('get_native_capture_error', {}, null);
  if (turn !== shareTurn) return;
  $('share-stats').textContent = stats ? JSON.stringify(stats, null, 1) : '';
  if (error) $('share-error').textContent = error;
}

async function startShare(e) {
  e.preventDefault();
  const turn = ++shareTurn;
  const replacesPending = startPending;
  startPending = true;
  stopStats();
  const v = formValues($('share-form'));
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
  $('share-error').textContent = '';
  $('share-stats').textContent = '';
  setShareState(replacesPending ? 'Starting… (the start before it was given up)' : 'Starting…');
  countUnanswered(1);
  let refusal;
  try {
    await invoke('start_native_capture', args);
  } catch (err) {
    refusal = rejectionText(err);
  }
  countUnanswered(-1);
  if (turn !== shareTurn) return;
  startPending = false;
  if (refusal !== undefined) {
    $('share-error').textContent = refusal;
    setShareState('Not sharing.');
    return;
  }
  setShareState(`Sharing to ${args.ip}:${args.port}.`);
  statsTimer = setInterval(pollStats, 1000);
  pollStats();
}

async function stopShare() {
  const turn = ++shareTurn;
  const gaveUp = startPending;
  startPending = false;
  stopStats();
  if ((await run('stop_native_capture', {}, $('share-error'))) === undefined) return;
  if (turn !== shareTurn) return;
  setShareState(gaveUp ? 'Not sharing (the start was given up).' : 'Not sharing.');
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
  $('share-form').addEventListener('submit', startShare);
  $('share-stop').addEventListener('click', stopShare);
  $('audio-form').addEventListener('submit', startAudio);
  $('audio-stop').addEventListener('click', stopAudio);
  refreshTargets();
}
