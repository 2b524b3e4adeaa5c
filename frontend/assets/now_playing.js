// What the user is listening to, as the native side reads it from the desktop's media sessions;
// after "Watch" the panel follows every change the watcher announces.
import { $, listen, run } from './ipc.js';

export async function refreshNowPlaying() {
  const error = $('media-error');
  const now = await run('get_current_activity', {}, error);
  if (now === undefined) return;
  const title = $('media-title');
  const detail = $('media-detail');
  if (now === null) {
    title.textContent = 'Nothing playing.';
    detail.textContent = '';
    return;
  }
  title.textContent = now.title;
  detail.textContent = now.artist === null ? now.app : `${now.artist} · ${now.app}`;
}

async function watch() {
  const error = $('media-error');
  const started = await run('start_activity_watcher', {}, error);
  if (started === undefined) return;
  $('media-state').textContent = 'Following changes.';
  $('media-watch').disabled = true;
}

export async function setupNowPlaying() {
  let changes = 0;
  await listen('activity-changed', () => {
    changes += 1;
    $('media-changes').textContent = `${changes} change${changes === 1 ? '' : 's'} announced.`;
    refreshNowPlaying();
  });
  $('media-refresh').addEventListener('click', refreshNowPlaying);
  $('media-watch').addEventListener('click', watch);
  refreshNowPlaying();
}
