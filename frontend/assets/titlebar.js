// The title bar of the undecorated window: dragging, minimise, maximise/restore and close,
// through the window commands the page is allowed.
import { $, invoke, run } from './ipc.js';

const root = document.getElementById('root');

async function refreshMaximized() {
  let maximized = false;
  try {
    maximized = Boolean(await invoke('plugin:window|is_maximized'));
  } catch {
    return;
  }
  root.dataset.maximized = String(maximized);
  const button = $('win-maximize');
  button.textContent = maximized ? '\u2750' : '\u25a1';
  button.title = maximized ? 'Restore' : 'Maximise';
  button.setAttribute('aria-label', button.title);
  $('window-state').textContent = maximized ? 'maximised' : '';
}

async function toggleMaximized() {
  const maximized = root.dataset.maximized === 'true';
  await run(maximized ? 'plugin:window|unmaximize' : 'plugin:window|maximize', {}, $('status'));
  // The window manager applies the change after the call returns; the resize event re-reads it.
  await refreshMaximized();
}

export function setupTitlebar() {
  const bar = $('titlebar');
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || e.target.closest('button')) return;
    if (e.detail === 2) {
      toggleMaximized();
      return;
    }
    run('plugin:window|start_dragging', {}, $('status'));
  });
  $('win-minimize').addEventListener('click', () => run('plugin:window|minimize', {}, $('status')));
  $('win-maximize').addEventListener('click', toggleMaximized);
  $('win-close').addEventListener('click', () => run('plugin:window|close', {}, $('status')));
  window.addEventListener('resize', refreshMaximized);
  refreshMaximized();
}
