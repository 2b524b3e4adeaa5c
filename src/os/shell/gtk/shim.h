#pragma once
// The script the GTK backend injects into every frame of its web views before any script of
// the page runs. It defines the page's IPC object, window.__VEDUR_IPC__:
//   invoke(cmd, args, {headers})  a command call; args a JSON value, or an ArrayBuffer or typed
//                                 array sent as the raw body with the given headers. Resolves
//                                 with the answer (a JSON value, or a Uint8Array for bytes);
//                                 rejects with the rejection value.
//   Channel(onmessage)            a streaming channel; passed inside args it travels as
//                                 "__CHANNEL__:{id}", and its messages arrive in order.
//   listen(event, handler)        registers with "plugin:event|listen"; resolves with a function
//                                 that unregisters.
// Calls are POSTs on the IPC scheme (ipc_scheme.h); events and channel notices come from the
// native side as script run in the page's top frame.

#include <string_view>

namespace vedur::os::shell::gtk {

// The injected script's text.
std::string_view ipc_shim_script();

}  // namespace vedur::os::shell::gtk
