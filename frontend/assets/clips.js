// The clip folder and the saved clips.
import { $, run } from './ipc.js';

export async function refreshClips() {
  const error = $('clips-error');
  const dir = await run('get_clips_dir', {}, error);
  $('clips-dir').textContent = dir ? `Folder: ${dir}` : '';
  if (dir === undefined) return;
  const clips = await run('list_local_clips', {}, error);
  const list = $('clips-list');
  list.replaceChildren();
  for (const clip of clips ?? []) {
    const item = document.createElement('li');
    item.textContent = typeof clip === 'string' ? clip : (clip.name ?? clip.path ?? JSON.stringify(clip));
    list.append(item);
  }
  if (clips && clips.length === 0) $('clips-dir').textContent += ' (no clips)';
}

export function setupClips() {
  $('clips-refresh').addEventListener('click', refreshClips);
  refreshClips();
}
