// The page's entry module: wires every panel to the native side.
import { connected, $ } from './ipc.js';
import { setupTitlebar } from './titlebar.js';
import { setupCapture } from './capture.js';
import { setupClips } from './clips.js';
import { setupReplay } from './replay.js';
import './clip_edit.js';  // the clip editor's trim and mix, used by the clips panel
import { setupGames } from './games.js';
import { setupNowPlaying } from './now_playing.js';
import { setupLaunch } from './launch.js';
import { setupAutostart } from './autostart.js';
import { setupLog } from './log.js';
import { setupConsole } from './console.js';
import { setupUpdates } from './updates.js';
import { setupHotkeys } from './hotkeys.js';
import { setupToasts } from './toasts.js';
import { setupBadge } from './badge.js';

const status = $('status');
if (!connected) {
  status.textContent = `Opened outside the program (${window.location.href}): the panels need its native side.`;
} else {
  status.textContent = '';
  setupTitlebar();
  setupConsole();
  setupUpdates();
  setupToasts();
  setupBadge();
  // The log and launch listeners first, so nothing sent meanwhile is missed.
  Promise.all([setupLog(), setupLaunch()]).then(() => {
    setupCapture();
    setupClips();
    setupReplay();
    setupGames();
    setupNowPlaying();
    setupAutostart();
    setupHotkeys();
  });
}
document.documentElement.dataset.loaded = 'true';
