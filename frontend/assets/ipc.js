// The page's side of the native bridge: command calls, events, and how an answer or a
// rejection is shown.
const bridge = window.__VEDUR_IPC__;

export const connected = Boolean(bridge);

// Calls a native command; resolves with its answer, rejects with its rejection value.
export function invoke(cmd, args = {}, options) {
  if (!bridge) return Promise.reject('the native side is not connected');
  return bridge.invoke(cmd, args, options);
}

// Registers `handler` for a native event; resolves with the function that unregisters it.
export function listen(event, handler) {
  if (!bridge) return Promise.reject('the native side is not connected');
  return bridge.listen(event, handler);
}

// A rejection as the native side gave it: a text as it is, anything else as JSON.
export function rejectionText(err) {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  try {
    return JSON.stringify(err);
  } catch {
    return String(err);
  }
}

// Runs `cmd` and shows a rejection in `errorEl` (cleared on success); resolves with the answer
// or undefined when the call was rejected.
export async function run(cmd, args, errorEl) {
  try {
    const answer = await invoke(cmd, args);
    if (errorEl) errorEl.textContent = '';
    return answer;
  } catch (err) {
    if (errorEl) errorEl.textContent = rejectionText(err);
    return undefined;
  }
}

export const $ = (id) => document.getElementById(id);

// A fresh non-zero 32-bit RTP stream id.
export function randomSsrc() {
  const v = new Uint32Array(1);
  crypto.getRandomValues(v);
  return v[0] || 1;
}

// The values of a form's named fields.
export function formValues(form) {
  return Object.fromEntries(new FormData(form).entries());
}
