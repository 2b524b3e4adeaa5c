// Key binds: the clip bind and the three voice binds, armed for the whole desktop by the
// native side; the voice binds' edges come back as "voice-bind" events.
import { $, listen, rejectionText, run } from './ipc.js';

const ACTIONS = ['clip', 'mute', 'deafen', 'pushToTalk'];
const MODIFIER_CODES = new Set(['ControlLeft', 'ControlRight', 'ShiftLeft', 'ShiftRight', 'AltLeft',
  'AltRight', 'MetaLeft', 'MetaRight']);

// The bind text of a key press: held modifiers in the order Ctrl, Shift, Alt, Meta, then the
// key's code. A modifier key pressed alone binds itself (push-to-talk on ShiftLeft).
export function bindText(e) {
  const parts = [];
  const own = MODIFIER_CODES.has(e.code);
  if (e.ctrlKey && !e.code.startsWith('Control')) parts.push('Ctrl');
  if (e.shiftKey && !e.code.startsWith('Shift')) parts.push('Shift');
  if (e.altKey && !e.code.startsWith('Alt')) parts.push('Alt');
  if (e.metaKey && !e.code.startsWith('Meta')) parts.push('Meta');
  if (own && parts.length === 0) return e.code;
  parts.push(e.code);
  return parts.join('+');
}

async function apply(action) {
  const text = $(`bind-${action}`).value;
  const bind = text.trim() === '' ? null : text;
  const state = $(`bind-${action}-state`);
  const args = action === 'clip' ? { bind } : { action, bind };
  const answer = await run(action === 'clip' ? 'sync_clip_hotkey' : 'sync_voice_hotkey', args, $('binds-error'));
  if (answer === undefined) {
    state.textContent = 'not armed';
  } else {
    state.textContent = answer ? 'armed' : 'cleared';
  }
}

export async function setupHotkeys() {
  for (const action of ACTIONS) {
    const input = $(`bind-${action}`);
    // Recording: the next key press in the field becomes the bind.
    input.addEventListener('keydown', (e) => {
      if (e.code === 'Tab' || e.code === '') return;
      e.preventDefault();
      input.value = bindText(e);
    });
    $(`bind-${action}-set`).addEventListener('click', () => apply(action));
    $(`bind-${action}-clear`).addEventListener('click', () => {
      input.value = '';
      apply(action);
    });
  }
  try {
    await listen('voice-bind', (e) => {
      const item = document.createElement('li');
      item.textContent = `${e.payload.action} ${e.payload.pressed ? 'pressed' : 'released'}`;
      const list = $('binds-events');
      list.prepend(item);
      while (list.children.length > 20) list.lastChild.remove();
    });
  } catch (err) {
    $('binds-error').textContent = rejectionText(err);
  }
}
