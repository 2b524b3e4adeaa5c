// Trimming a clip and mixing its audio tracks. The clip's bytes go to the native side as the
// raw request body, the choice in request headers; the answer is the new clip's bytes. The clips
// panel calls these with the bytes it read and shows the answer (clipBlobUrl) or the rejection.
import { invoke } from './ipc.js';

function clipBytes(bytes) {
  if (bytes instanceof Uint8Array) return bytes;
  if (bytes instanceof ArrayBuffer) return new Uint8Array(bytes);
  if (ArrayBuffer.isView(bytes)) return new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  throw new TypeError('a clip is a Uint8Array or an ArrayBuffer');
}

// Milliseconds as an unsigned decimal (the native side takes nothing else).
function msText(ms) {
  const n = BigInt(ms);
  if (n < 0n) throw new RangeError('times are not negative');
  return n.toString();
}

// The clip shortened to whole fragments around [startMs, endMs]: it may start a little earlier
// (at a keyframe) and end a little later than asked.
export async function trimClip(bytes, startMs, endMs) {
  const answer = await invoke('trim_clip', clipBytes(bytes), {
    headers: { 'x-start-ms': msText(startMs), 'x-end-ms': msText(endMs) },
  });
  return clipBytes(answer);
}

// The clip with the audio tracks switched on in `keep` (one boolean per audio track, in order)
// mixed into one track, passed through alone, or none.
export async function mixClipAudio(bytes, keep) {
  const flags = keep.map((on) => (on ? '1' : '0')).join(',');
  const answer = await invoke('mix_clip_audio', clipBytes(bytes), { headers: { 'x-keep': flags } });
  return clipBytes(answer);
}

// A URL a <video> element can play the clip from; revoke it with URL.revokeObjectURL.
export function clipBlobUrl(bytes) {
  return URL.createObjectURL(new Blob([clipBytes(bytes)], { type: 'video/mp4' }));
}

// Runs an edit while `statusEl` shows `busyText`; the element shows the rejection text when the
// edit fails, and is cleared when it succeeds.
export async function withEditStatus(statusEl, busyText, edit) {
  statusEl.textContent = busyText;
  statusEl.dataset.busy = 'true';
  try {
    const answer = await edit();
    statusEl.textContent = '';
    return answer;
  } catch (err) {
    statusEl.textContent = typeof err === 'string' ? err : String(err?.message ?? err);
    return undefined;
  } finally {
    delete statusEl.dataset.busy;
  }
}
