#pragma once
// Reading one control line: one pass over its text before it is parsed (its nesting, where a raw
// body and the id lie), the parse, and the decoding of a raw body. A line may be up to 2 GiB, so
// each of these looks as it goes at a flag raised when the exit begins
// (Connection::winding_down), gives the line up once it is raised, and the line is answered at
// once as the exit answers the calls it overtakes: the exit waits for no line being read,
// however long.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace vedur::os::shell::headless {

// What one pass over a line finds before it is parsed: whether arrays and objects nest deeper
// than the limit; where the text of a top-level "body" member lies when it holds no escape (a
// large body is then decoded from the line itself, without going through the parser); and where
// the value of a top-level "id" lies (the last one, as the parser keeps), so a line given up
// before it is parsed is still answered under its id. `given_up`: the flag was raised before the
// pass was through (what it found so far stands). Strings are passed over whole, so only a line
// of much structure (many values) is given up before its end.
struct LineShape {
  bool too_deep = false;
  bool given_up = false;
  size_t body_begin = std::string_view::npos;
  size_t body_end = std::string_view::npos;
  size_t id_begin = std::string_view::npos;
  size_t id_end = std::string_view::npos;
};
LineShape scan_line(std::string_view line, size_t depth_limit, const std::atomic<bool>& give_up);

// The line's text parsed; discarded when it is not JSON, or when `give_up` was raised while it
// was being parsed (the parse stops there).
nlohmann::json parse_line(std::string_view text, const std::atomic<bool>& give_up);

// The answer of a line given up: "the application is shutting down" as a rejection under the
// id the scan found, else as a line refused before parsing is answered (refusal_line).
std::string given_up_line(std::string_view line, const LineShape& shape);

// The JSON text an answer echoes for the parsed line's `id`: its own text in `line` as the client
// sent it (so a number beyond 64 bits, `-0`, `1e2` or `1.50` comes back as it went), or, where
// the scan found none that parses to it, `id` written out (a text that is not valid UTF-8 with
// its faults replaced).
std::string echoed_id(std::string_view line, const LineShape& shape, const nlohmann::json& id);

// The base64 "body" of a message (or its text given apart in `body_text`), at most
// raw_body_limit() bytes once decoded, with the texts of core::base64_decode for a body that is
// not canonical base64. A large body is decoded a piece at a time; once `give_up` is raised, the
// decoding stops and the error is "the application is shutting down" (the call's answer then).
Result<std::vector<uint8_t>> message_body(const nlohmann::json& body, std::string_view body_text,
                                          const std::atomic<bool>& give_up);

}  // namespace vedur::os::shell::headless
