// Toasts: posts a desktop toast (with an optional tag that later posts update in place) and
// clears one by its tag; shows what the native side answered.
import { $, run } from './ipc.js';

export function setupToasts() {
  const form = $('toast-form');
  const state = $('toast-state');
  const error = $('toast-error');
  let count = 0;
  const optional = (id) => {
    const v = $(id).value;
    return v === '' ? null : v;
  };
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    count += 1;
    const tag = optional('toast-tag');
    const args = {
      title: $('toast-title').value,
      body: $('toast-body').value,
      context: optional('toast-context'),
      iconData: null,
      iconKey: null,
      tag,
      suppressPopup: $('toast-quiet').checked,
      count,
    };
    const answer = await run('show_notification', args, error);
    if (answer !== undefined) {
      state.textContent = `Posted #${count}${tag === null ? '' : ` with tag ${tag}`}.`;
    }
  });
  $('toast-clear').addEventListener('click', async () => {
    const tag = $('toast-tag').value;
    const answer = await run('clear_notification', { tag }, error);
    if (answer !== undefined) state.textContent = `Cleared tag ${tag}.`;
  });
}
