// Autostart: whether the desktop starts Vedur when the user logs in, and the switch for it. The
// switch always shows what the native side answers, not what was clicked.
import { $, run } from './ipc.js';

export async function setupAutostart() {
  const toggle = $('autostart-toggle');
  const error = $('autostart-error');
  const refresh = async () => {
    const on = await run('plugin:autostart|is_enabled', {}, null);
    if (typeof on === 'boolean') {
      toggle.checked = on;
      toggle.disabled = false;
    }
  };
  toggle.addEventListener('change', async () => {
    toggle.disabled = true;
    await run(toggle.checked ? 'plugin:autostart|enable' : 'plugin:autostart|disable', {}, error);
    await refresh();
  });
  await refresh();
}
