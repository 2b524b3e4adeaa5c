#pragma once
// Every text a call brings has its bound, and the call is checked against it before it goes to
// the event loop (or to the thread it runs on): a call whose work or answer would grow with a
// text (a bind parsed, a title set, an event's payload sent to every page, an error that repeats
// what it refuses) is refused there, at once and in few words, or has its text cut where a long
// one is legitimate (a page's log line). The program's own commands declare their bounds in
// their table (command/call.h); a facility's commands declare theirs through
// Plugin::arg_bounds, and every text of their arguments that a facility does not declare has the
// default bound. The refusals name the argument and its bound and never repeat the text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "os/shell/ipc.h"

namespace vedur::os::shell {

// "\"{key}\" is longer than {bytes} bytes": the refusal of a text past its bound.
std::string longer_than(std::string_view key, size_t bytes);
// Ok for a text of at most `bytes`, else longer_than(key, bytes).
Status check_text(std::string_view key, std::string_view text, size_t bytes);

// The most a call's headers hold, their names and values together, unless its command declares
// its own bound (a raw-body command's headers carry a few numbers).
inline constexpr size_t kMaxHeaderBytes = 65536;
// Ok for headers of at most `bytes` (names and values together), else
// "\"headers\" are longer than {bytes} bytes together".
Status check_headers(const Headers& headers, size_t bytes);

// How one member of a facility's call is measured against its bound.
enum class ArgMeasure {
  EachText,  // every text in it, at any depth (an object's member names too), has at most `bytes`
  Joined,    // a list: its texts together, with a separator between each two, have at most
             // `bytes` ("\"paths\" are longer than 65536 bytes joined"); each item counts a byte
  Json,      // its whole value written as JSON has at most `bytes` (an event's payload)
};

// The bound of one member of a facility command's arguments.
struct ArgBound {
  std::string_view member;
  size_t bytes = 0;
  ArgMeasure measure = ArgMeasure::EachText;
};

// The bound of every text (and member name) of a facility call's arguments that its facility
// does not declare: a label, an event's target, an option's name.
inline constexpr size_t kDefaultArgTextBytes = 1024;
// The most values the arguments of a facility call hold, outside the members measured as a
// whole (Joined, Json): the work of a call on the loop and the values it lets go there stay
// small, whatever a page sends beside what the command reads.
inline constexpr size_t kMaxArgValues = 4096;

// Checks the arguments of a facility call (a JSON payload; a raw body has no texts to check)
// and its headers (kMaxHeaderBytes) against `bounds`: the first text past its bound (the
// member's declared one, else kDefaultArgTextBytes), member past its measure, or arguments of
// more than kMaxArgValues values, refuse the call. Reads the arguments without copying them;
// the walk stops at the first fault.
Status check_args(const Payload& payload, const Headers& headers, std::span<const ArgBound> bounds);

// The length of `value` written as JSON (dump_json), counted up to `limit`: any value longer
// answers a length past `limit` without being walked further.
size_t json_text_length(const nlohmann::json& value, size_t limit);

}  // namespace vedur::os::shell
