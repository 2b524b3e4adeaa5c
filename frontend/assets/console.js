// Runs any native command with JSON arguments and shows its answer or its rejection as given.
import { $, invoke, rejectionText } from './ipc.js';

const kSuggestions = [
  'list_capture_targets', 'get_capture_thumbnail', 'get_native_capture_stats',
  'get_native_capture_error', 'start_native_audio', 'stop_native_audio', 'take_launch_url',
  'frontend_log', 'detect_hw_video_codec', 'get_system_idle_ms', 'plugin:window|is_maximized',
  'plugin:window|inner_size', 'plugin:app|version',
];

async function runConsole(e) {
  e.preventDefault();
  const out = $('console-answer');
  out.classList.remove('rejected');
  let args;
  try {
    const text = $('console-args').value.trim();
    args = text === '' ? {} : JSON.parse(text);
  } catch (err) {
    out.classList.add('rejected');
    out.textContent = `Arguments are not JSON: ${err.message}`;
    return;
  }
  out.textContent = '…';
  try {
    const answer = await invoke($('console-cmd').value.trim(), args);
    out.textContent = answer instanceof Uint8Array ? `${answer.length} bytes` : JSON.stringify(answer, null, 2);
  } catch (err) {
    out.classList.add('rejected');
    out.textContent = rejectionText(err);
  }
}

export function setupConsole() {
  const list = $('console-commands');
  for (const name of kSuggestions) list.append(new Option(name));
  $('console-form').addEventListener('submit', runConsole);
}
