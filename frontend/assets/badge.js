// Badge and keep-awake: sets the unread count on the tray and the taskbar button, and the level
// that keeps the machine (and the display) awake. Each line shows what the native side
// answered, not what was asked.
import { $, run } from './ipc.js';

export function setupBadge() {
  const count = $('badge-count');
  const badgeState = $('badge-state');
  const badgeError = $('badge-error');
  $('badge-set').addEventListener('click', async () => {
    const n = Number(count.value);
    if (!Number.isInteger(n) || n < 0 || n > 4294967295) {
      badgeError.textContent = 'the count is a whole number from 0 to 4294967295';
      return;
    }
    badgeState.textContent = '';
    const answer = await run('set_unread_badge', { count: n }, badgeError);
    if (answer !== undefined) badgeState.textContent = n === 0 ? 'No badge.' : `Badge shows ${n}.`;
  });

  const level = $('keep-awake-level');
  const awakeState = $('keep-awake-state');
  const awakeError = $('keep-awake-error');
  level.addEventListener('change', async () => {
    const wanted = level.value;
    const answer = await run('set_keep_awake', { level: wanted }, awakeError);
    if (answer !== undefined) awakeState.textContent = `Keep-awake: ${wanted}.`;
  });
}
