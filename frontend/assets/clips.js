// The staged clips: the list (newest first, with duration and audio tracks), playing a clip
// from its own bytes, trimming it and mixing its audio tracks with visible progress, deleting
// it, and moving the clips folder.
import { $, invoke, rejectionText, run } from './ipc.js';

let playerUrl = null;

function seconds(ms) {
  return `${(ms / 1000).toFixed(1)} s`;
}

function megabytes(bytes) {
  return `${(bytes / (1024 * 1024)).toFixed(2)} MB`;
}

// Shows `bytes` (a clip file) in the player; `label` says what it is.
function showInPlayer(bytes, label) {
  const video = $('clips-player');
  if (playerUrl) URL.revokeObjectURL(playerUrl);
  playerUrl = URL.createObjectURL(new Blob([bytes], { type: 'video/mp4' }));
  video.src = playerUrl;
  video.hidden = false;
  video.dataset.bytes = String(bytes.byteLength);
  $('clips-playing').textContent = label;
}

// Runs the steps of one clip job with the progress bar showing which step is running; the
// last step's answer is the result. Any rejection ends the job and is shown.
async function withProgress(title, steps) {
  const progress = $('clips-progress');
  const state = $('clips-job');
  const error = $('clips-error');
  progress.hidden = false;
  progress.max = steps.length;
  progress.value = 0;
  error.textContent = '';
  state.dataset.state = 'running';
  let value;
  try {
    for (const [i, [label, step]] of steps.entries()) {
      state.textContent = `${title}: ${label}…`;
      value = await step(value);
      progress.value = i + 1;
    }
    state.textContent = `${title}: done`;
    state.dataset.state = 'done';
    return value;
  } catch (err) {
    state.textContent = `${title}: failed`;
    state.dataset.state = 'failed';
    error.textContent = rejectionText(err);
    return undefined;
  } finally {
    progress.hidden = true;
  }
}

const readClip = (clip) => () => invoke('read_local_clip', { path: clip.path });

async function play(clip) {
  const bytes = await withProgress('Play', [['reading the clip', readClip(clip)]]);
  if (bytes) showInPlayer(bytes, clip.path);
}

async function trim(clip) {
  const start = $('clips-trim-start').value.trim() || '0';
  const end = $('clips-trim-end').value.trim() || String(clip.durationMs);
  const bytes = await withProgress('Trim', [
    ['reading the clip', readClip(clip)],
    ['cutting', (data) => invoke('trim_clip', data, { headers: { 'x-start-ms': start, 'x-end-ms': end } })],
  ]);
  if (bytes) showInPlayer(bytes, `${clip.path} (${start}–${end} ms)`);
}

async function mix(clip) {
  const keep = $('clips-mix-keep').value.trim() || clip.audioTracks.map(() => '1').join(',');
  const bytes = await withProgress('Mix', [
    ['reading the clip', readClip(clip)],
    ['mixing the audio', (data) => invoke('mix_clip_audio', data, { headers: { 'x-keep': keep } })],
  ]);
  if (bytes) showInPlayer(bytes, `${clip.path} (audio ${keep})`);
}

async function remove(clip) {
  const done = await withProgress('Delete', [
    ['deleting', () => invoke('delete_local_clip', { path: clip.path }).then(() => true)],
  ]);
  if (done) refreshClips();
}

function clipItem(clip) {
  const item = document.createElement('li');
  item.dataset.path = clip.path;
  const text = document.createElement('span');
  text.className = 'clip-text';
  const when = clip.createdMs ? new Date(clip.createdMs).toISOString().replace('T', ' ').slice(0, 19) : '—';
  const tracks = clip.audioTracks.length ? clip.audioTracks.join(', ') : 'no audio';
  text.textContent = `${clip.game} · ${when} · ${seconds(clip.durationMs)} · ${tracks} · ${megabytes(clip.sizeBytes)}`;
  item.append(text);
  for (const [name, action] of [['Play', play], ['Trim', trim], ['Mix', mix], ['Delete', remove]]) {
    const button = document.createElement('button');
    button.type = 'button';
    button.className = `clip-${name.toLowerCase()}`;
    button.textContent = name;
    button.addEventListener('click', () => action(clip));
    item.append(button);
  }
  return item;
}

export async function refreshClips() {
  const error = $('clips-error');
  const dir = await run('get_clips_dir', {}, error);
  $('clips-dir').textContent = typeof dir === 'string' ? `Folder: ${dir}` : '';
  // The list always answers: an empty one when the folder cannot be read, and while no clips
  // folder is in force, which get_clips_dir's error (left shown) says why.
  const clips = await run('list_local_clips', {}, dir === undefined ? null : error);
  const list = $('clips-list');
  list.replaceChildren(...(clips ?? []).map(clipItem));
  $('clips-count').textContent = clips ? `${clips.length} clip${clips.length === 1 ? '' : 's'}` : '';
  list.dataset.loaded = 'true';
}

async function moveFolder(event) {
  event.preventDefault();
  const path = $('clips-new-dir').value;
  // An empty field chooses the default folder.
  const moved = await withProgress('Move', [
    ['moving the clips', () => invoke('set_clips_dir', path.trim() ? { path } : {})],
  ]);
  if (moved !== undefined) refreshClips();
}

export function setupClips() {
  $('clips-refresh').addEventListener('click', refreshClips);
  $('clips-move-form').addEventListener('submit', moveFolder);
  refreshClips();
}
