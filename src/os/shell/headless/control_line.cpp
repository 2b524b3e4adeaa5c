#include "os/shell/headless/control_line.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "core/base64.h"
#include "os/shell/body_limit.h"
#include "os/shell/exit_text.h"
#include "os/shell/headless/control_server.h"
#include "os/shell/ipc.h"

namespace vedur::os::shell::headless {

using nlohmann::json;

namespace {

// Index of the quote that closes a JSON string whose text starts at `pos`, or npos; `escaped`
// tells whether the text holds any escape. A quote is taken by an escape when an odd run of
// backslashes stands right before it (an escape is a backslash and the character after it, and
// none but the escape of a backslash ends in one), so the text is passed over at the speed of
// memchr however many escapes it holds.
size_t string_end(std::string_view t, size_t pos, bool& escaped) {
  const size_t from = pos;
  size_t q = std::string_view::npos;
  while (pos < t.size()) {
    const void* quote = std::memchr(t.data() + pos, '"', t.size() - pos);
    if (!quote) return std::string_view::npos;
    q = static_cast<size_t>(static_cast<const char*>(quote) - t.data());
    size_t run = 0;
    while (q - run > from && t[q - run - 1] == '\\') ++run;
    if (run % 2 == 0) break;
    pos = q + 1;
    q = std::string_view::npos;
  }
  if (q == std::string_view::npos) return q;
  escaped = std::memchr(t.data() + from, '\\', q - from) != nullptr;
  return q;
}

bool is_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\r' || ch == '\n'; }

// Whether the JSON string from the quote at `open` to the one at `close` of `t` is `word`; one
// that holds escapes is decoded first (a short one only: no escape makes a text shorter than
// six times its characters).
bool string_is(std::string_view t, size_t open, size_t close, bool escaped, std::string_view word) {
  const std::string_view inside = t.substr(open + 1, close - open - 1);
  if (!escaped) return inside == word;
  if (inside.size() > 6 * word.size()) return false;
  const json decoded = json::parse(t.substr(open, close - open + 1), nullptr, false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == word;
}

// The steps of a long line's scan, the characters of its parse, and a quarter of the symbols of
// a body's piece, between two looks at whether the line is given up.
constexpr size_t kLookEvery = 64u << 10;

// A line's text as the parser reads it, a character at a time. Every kLookEvery characters it
// looks at `give_up`; once that is raised, it jumps to the end of the text, so the parse stops
// there at once (and fails, as on a line cut short).
class GivingUpText {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  GivingUpText() = default;
  GivingUpText(const char* at, const char* end, const std::atomic<bool>* give_up)
      : at_(at), end_(end), give_up_(give_up) {}
  reference operator*() const { return *at_; }
  GivingUpText& operator++() {
    ++at_;
    if (--until_look_ == 0) {
      until_look_ = kLookEvery;
      if (give_up_ && give_up_->load(std::memory_order_relaxed)) at_ = end_;
    }
    return *this;
  }
  GivingUpText operator++(int) {
    GivingUpText before = *this;
    ++*this;
    return before;
  }
  bool operator==(const GivingUpText& other) const { return at_ == other.at_; }

 private:
  const char* at_ = nullptr;
  const char* end_ = nullptr;
  const std::atomic<bool>* give_up_ = nullptr;
  size_t until_look_ = kLookEvery;
};

}  // namespace

LineShape scan_line(std::string_view t, size_t limit, const std::atomic<bool>& give_up) {
  LineShape shape;
  size_t depth = 0;
  size_t id_from = std::string_view::npos;  // the "id" value being passed over begins here
  // A step is a character or a whole string (passed over at the speed of memchr).
  size_t steps = 0;
  auto step = [&] {
    if (++steps < kLookEvery) return true;
    steps = 0;
    if (!give_up.load(std::memory_order_relaxed)) return true;
    shape.given_up = true;
    return false;
  };
  // The first character at or after `i` that is not white space; npos once the scan is given up.
  auto skip_space = [&](size_t i) {
    for (; i < t.size() && is_space(t[i]); ++i) {
      if (!step()) return std::string_view::npos;
    }
    return i;
  };
  for (size_t i = 0; i < t.size();) {
    if (!step()) return shape;
    char ch = t[i];
    // The id's value ends at the first white space, comma or brace after it at the top level
    // (brackets and braces inside it are a level down, and a text in it is passed over whole),
    // so a scan given up in white space that follows it has found it.
    if (id_from != std::string_view::npos && depth == 1 && i > id_from && (ch == ',' || ch == '}' || is_space(ch))) {
      shape.id_begin = id_from;
      shape.id_end = i;
      id_from = std::string_view::npos;
    }
    if (ch == '"') {
      bool escaped = false;
      size_t end = string_end(t, i + 1, escaped);
      if (end == std::string_view::npos) return shape;  // the parser names the fault
      if (depth == 1 && !escaped && t.substr(i + 1, end - i - 1) == "body") {
        size_t j = skip_space(end + 1);
        if (j == std::string_view::npos) return shape;
        if (j < t.size() && t[j] == ':') {
          j = skip_space(j + 1);
          if (j == std::string_view::npos) return shape;
          if (j < t.size() && t[j] == '"') {
            size_t value_end = string_end(t, j + 1, escaped);
            if (value_end == std::string_view::npos) return shape;
            if (!escaped) {
              shape.body_begin = j + 1;
              shape.body_end = value_end;
            }
            i = value_end + 1;
            continue;
          }
        }
      }
      if (depth == 1 && string_is(t, i, end, escaped, "id")) {
        size_t j = skip_space(end + 1);
        if (j == std::string_view::npos) return shape;
        if (j < t.size() && t[j] == ':') {
          id_from = skip_space(j + 1);
          if (id_from == std::string_view::npos) return shape;
          i = id_from;
          continue;
        }
      }
      i = end + 1;
      continue;
    }
    if (ch == '[' || ch == '{') {
      if (++depth > limit) {
        shape.too_deep = true;
        return shape;
      }
    } else if ((ch == ']' || ch == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return shape;
}

json parse_line(std::string_view text, const std::atomic<bool>& give_up) {
  const char* end = text.data() + text.size();
  return json::parse(GivingUpText(text.data(), end, &give_up), GivingUpText(end, end, &give_up), nullptr, false);
}

std::string given_up_line(std::string_view line, const LineShape& shape) {
  if (shape.id_end != std::string_view::npos && shape.id_end - shape.id_begin <= kLongestIdAtExit) {
    const std::string_view id = line.substr(shape.id_begin, shape.id_end - shape.id_begin);
    // Echoed as it came, once it is known to be JSON (and so valid UTF-8).
    if (json::accept(id)) {
      return "{\"type\":\"reject\",\"id\":" + std::string(id) + ",\"error\":" + dump_json(json(kShuttingDownText)) + "}";
    }
  }
  return refusal_line(line.substr(0, std::min<size_t>(line.size(), 512)), kShuttingDownText);
}

std::string echoed_id(std::string_view line, const LineShape& shape, const json& id) {
  if (shape.id_end != std::string_view::npos) {
    const std::string_view text = line.substr(shape.id_begin, shape.id_end - shape.id_begin);
    // The text the scan found is the value the parser kept; a look confirms it before it goes
    // out, and a text that is not JSON (not UTF-8) never does.
    const json seen = json::parse(text, nullptr, false);
    if (!seen.is_discarded() && seen == id) return std::string(text);
  }
  return dump_json(id);
}

Result<std::vector<uint8_t>> message_body(const nlohmann::json& body, std::string_view body_text,
                                          const std::atomic<bool>& give_up) {
  if (!body.is_string()) return Err("\"body\" must be base64 text");
  std::string_view text = body_text.empty() ? std::string_view(body.get_ref<const std::string&>()) : body_text;
  const size_t limit = raw_body_limit();
  if (text.size() / 4 * 3 > limit + 2) return Errf("\"body\" is larger than {} bytes", limit);
  // Pieces of whole groups of four symbols; the last one holds any padding.
  constexpr size_t kPiece = kLookEvery * 4;
  static_assert(kPiece % 4 == 0);
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (size_t at = 0; at < text.size(); at += kPiece) {
    if (give_up.load(std::memory_order_relaxed)) return Err(std::string(kShuttingDownText));
    auto piece = core::base64_decode(text.substr(at, kPiece), core::Base64Padding::Canonical);
    if (!piece) {
      // The whole text's decoding says what is wrong and where, as it would have alone.
      auto whole = core::base64_decode(text, core::Base64Padding::Canonical);
      if (!whole) return Err("\"body\": " + whole.error());
      return std::move(*whole);
    }
    out.insert(out.end(), piece->begin(), piece->end());
  }
  return out;
}

}  // namespace vedur::os::shell::headless
