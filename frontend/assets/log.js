// The program's log lines as they are written.
import { $, invoke, listen, rejectionText } from './ipc.js';

const kMaxLines = 500;

function append(message, level) {
  const list = $('log-list');
  const item = document.createElement('li');
  item.className = `level-${level}`;
  item.textContent = message;
  list.append(item);
  while (list.children.length > kMaxLines) list.firstElementChild.remove();
  list.scrollTop = list.scrollHeight;
}

export async function setupLog() {
  $('log-clear').addEventListener('click', () => $('log-list').replaceChildren());
  try {
    await listen('log://log', (e) => append(e.payload.message, e.payload.level));
    await invoke('frontend_log', { level: 'info', message: 'front end loaded' });
  } catch (err) {
    append(rejectionText(err), 5);
  }
}
