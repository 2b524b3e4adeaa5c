#include "os/shell/gtk/shim.h"

namespace vedur::os::shell::gtk {

namespace {

// Keeps its own references to what it calls (fetch, JSON, the promise and map types), taken
// before any script of the page runs, so a page that replaces them later changes nothing here.
constexpr std::string_view kShim = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__VEDUR_IPC__')) return;
  const fetchFn = window.fetch.bind(window);
  const stringify = JSON.stringify;
  const encode = encodeURIComponent;
  const MapT = Map;
  const Uint8ArrayT = Uint8Array;
  const ArrayBufferT = ArrayBuffer;
  const isView = ArrayBuffer.isView;
  const base = 'vedur-ipc://localhost/';
  let nextId = 1;
  const listeners = new MapT();
  const channels = new MapT();

  async function answer(response) {
    const type = response.headers.get('Content-Type') || '';
    let value;
    if (type.startsWith('application/json')) {
      value = await response.json();
    } else {
      value = new Uint8ArrayT(await response.arrayBuffer());
    }
    if (response.ok) return value;
    throw value;
  }

  async function post(path, body, headers) {
    let response;
    try {
      response = await fetchFn(base + path, { method: 'POST', body: body, headers: headers });
    } catch (e) {
      throw 'IPC request failed: ' + e;
    }
    return answer(response);
  }

  class Channel {
    constructor(onmessage) {
      this.id = nextId++;
      this.onmessage = typeof onmessage === 'function' ? onmessage : function () {};
      channels.set(this.id, { channel: this, next: 0, waiting: new MapT() });
    }
    toJSON() { return '__CHANNEL__:' + this.id; }
    close() { channels.delete(this.id); }
  }

  function invoke(cmd, args, options) {
    const headers = {};
    const given = options && options.headers;
    if (given) {
      const entries = typeof given.entries === 'function' && !(given instanceof Array)
          ? Array.from(given.entries()) : Object.entries(given);
      for (const [k, v] of entries) headers[k] = String(v);
    }
    let body;
    if (args instanceof ArrayBufferT || isView(args)) {
      body = args;
      headers['Vedur-Body'] = 'raw';
      if (!Object.keys(headers).some(function (k) { return k.toLowerCase() === 'content-type'; })) {
        headers['Content-Type'] = 'application/octet-stream';
      }
    } else {
      body = stringify(args === undefined ? {} : args);
      headers['Vedur-Body'] = 'json';
      headers['Content-Type'] = 'application/json';
    }
    return post(encode(String(cmd)), body, headers);
  }

  function deliverInOrder(state) {
    while (state.waiting.has(state.next)) {
      const value = state.waiting.get(state.next);
      state.waiting.delete(state.next);
      state.next++;
      try { state.channel.onmessage(value); } catch (e) { console.error(e); }
    }
  }

  async function channelNotice(id, index) {
    const value = await post('__channel', '', { 'Vedur-Channel': String(id), 'Vedur-Index': String(index) });
    const state = channels.get(id);
    if (!state) return;
    state.waiting.set(index, value);
    deliverInOrder(state);
  }

  async function listen(event, handler) {
    const id = nextId++;
    await invoke('plugin:event|listen', { event: String(event), handler: id });
    let byId = listeners.get(String(event));
    if (!byId) { byId = new MapT(); listeners.set(String(event), byId); }
    byId.set(id, handler);
    return async function unlisten() {
      byId.delete(id);
      await invoke('plugin:event|unlisten', { event: String(event), eventId: id });
    };
  }

  function eventNotice(event, payload) {
    const byId = listeners.get(event);
    if (!byId) return;
    for (const [id, handler] of Array.from(byId.entries())) {
      try { handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    }
  }

  Object.defineProperty(window, '__VEDUR_IPC__', {
    value: Object.freeze({
      invoke: invoke,
      Channel: Channel,
      listen: listen,
      __event: eventNotice,
      __channel: function (id, index) {
        channelNotice(id, index).catch(function (e) { console.error(e); });
      },
    }),
    writable: false,
    enumerable: false,
    configurable: false,
  });
})();
)JS";

}  // namespace

std::string_view ipc_shim_script() { return kShim; }

}  // namespace vedur::os::shell::gtk
