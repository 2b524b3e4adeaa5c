// Launch links: the one the program started with, and each one a later launch forwards.
import { $, listen, rejectionText, run } from './ipc.js';

function show(url) {
  const item = document.createElement('li');
  item.textContent = url;
  $('launch-list').append(item);
  $('launch-state').textContent = '';
}

export async function setupLaunch() {
  try {
    await listen('deep-link-url', (e) => show(e.payload));
  } catch (err) {
    $('launch-state').textContent = rejectionText(err);
    return;
  }
  // Taking the pending link switches the native side to sending events.
  const first = await run('take_launch_url', {}, $('launch-state'));
  if (first) show(first);
}
