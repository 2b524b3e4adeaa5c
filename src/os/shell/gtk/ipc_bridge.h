#pragma once
// The IPC bridge's wire inside the web engine, without the engine: the page's calls arrive as
// POSTs on "vedur-ipc://localhost/{command, percent-encoded}" with a JSON or raw body and the
// page's headers; the answer is the response (status 200 for a resolve, 400 for a rejection; a
// JSON or octet-stream body). A channel message waits in the window until the page fetches it
// with the internal call "__channel" (headers Vedur-Channel and Vedur-Index), which never
// reaches the command dispatcher. Events and channel notices are script run in the top frame.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"
#include "os/shell/call_gate.h"
#include "os/shell/ipc.h"
#include "os/shell/scheme.h"

namespace vedur::os::shell::gtk {

inline constexpr const char* kIpcScheme = "vedur-ipc";
// The internal call that fetches a waiting channel message.
inline constexpr std::string_view kChannelFetch = kChannelFetchCommand;
// Request header set by the page's IPC object: "json" or "raw".
inline constexpr std::string_view kBodyKindHeader = "vedur-body";

// "scheme://host[:port]" of a URL, lower case as the engine gives it; empty for a URL without
// "://" (about:blank, data:, an opaque origin).
std::string origin_of(std::string_view url);

// The URL of the frame that made a request, from the engine-set Origin and Referer headers:
// the Referer when it belongs to the Origin (the page cannot name another origin's URL there),
// else the Origin followed by "/"; empty when the engine sent neither or an opaque origin.
std::string calling_frame_url(std::string_view origin, std::string_view referer);

// The command name of an IPC request path ("/plugin%3Aevent%7Clisten" -> "plugin:event|listen").
// An error for an empty name or a broken or NUL escape.
Result<std::string> command_of_path(std::string_view path);

// The payload of a call from its body and its lower-cased headers: a JSON value when the body
// kind is "json" (an error when the body is not one JSON text), the raw bytes otherwise.
Result<Payload> payload_of(const Headers& headers, Bytes body);

// The response that carries an answer to the page, with `origin` allowed to read it. The
// answer's bytes and hold move into the response.
SchemeResponse response_of(Answer answer, std::string_view origin);
// The response for a waiting channel message.
SchemeResponse response_of(const ChannelMessage& message, std::string_view origin);

// Script run in the page's top frame.
std::string event_script(std::string_view event, std::string_view payload_json);
std::string channel_notice_script(uint32_t channel, uint64_t index);

}  // namespace vedur::os::shell::gtk
