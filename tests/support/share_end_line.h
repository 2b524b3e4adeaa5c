#pragma once
// Reads the line a share's end logs: "[NativeCapture] Share ended: {encoded} frames encoded,
// {sent} sent, {n} not sent ({late} late, {full} behind a full queue, {held} held back after a
// lost reference[, {k} kept off the wire with no one watching][, {r} still queued at the exit])"
// and what may follow it, or "[NativeCapture] Share never began: {why}".

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace vedur::test {

inline constexpr const char* kShareEnded = "[NativeCapture] Share ended: ";
inline constexpr const char* kShareNeverBegan = "[NativeCapture] Share never began: ";

struct ShareEndLine {
  uint64_t encoded = 0;
  uint64_t sent = 0;
  uint64_t not_sent = 0;
  uint64_t late = 0;
  uint64_t full = 0;
  uint64_t held = 0;
  uint64_t unwatched = 0;
  uint64_t at_exit = 0;  // still queued at the exit
  // Causes the reader does not know, with their counts, and what follows the counts.
  std::vector<std::string> other_causes;
  std::string after;

  // Every frame encoded was sent or not sent, and each one not sent has one known cause.
  bool adds_up() const {
    return other_causes.empty() && encoded == sent + not_sent &&
           not_sent == late + full + held + unwatched + at_exit;
  }
  std::string text;
};

// The end line in `message` (a log message, or a line of the log file), or none.
inline std::optional<ShareEndLine> read_share_end(const std::string& message) {
  const auto at = message.find(kShareEnded);
  if (at == std::string::npos) return std::nullopt;
  ShareEndLine e;
  e.text = message.substr(at);
  const char* p = message.c_str() + at + std::strlen(kShareEnded);
  int used = 0;
  if (std::sscanf(p,
                  "%" SCNu64 " frames encoded, %" SCNu64 " sent, %" SCNu64 " not sent (%" SCNu64 " late, %" SCNu64
                  " behind a full queue, %" SCNu64 " held back after a lost reference%n",
                  &e.encoded, &e.sent, &e.not_sent, &e.late, &e.full, &e.held, &used) != 6 ||
      used == 0) {
    e.other_causes.push_back("unreadable: " + e.text);
    return e;
  }
  p += used;
  while (std::strncmp(p, ", ", 2) == 0) {
    p += 2;
    uint64_t n = 0;
    int count_used = 0;
    if (std::sscanf(p, "%" SCNu64 " %n", &n, &count_used) != 1 || count_used == 0) break;
    const char* cause = p + count_used;
    const char* end = cause;
    while (*end && *end != ',' && *end != ')') ++end;
    const std::string name(cause, end);
    if (name == "kept off the wire with no one watching") {
      e.unwatched = n;
    } else if (name == "still queued at the exit") {
      e.at_exit = n;
    } else {
      e.other_causes.push_back(std::to_string(n) + " " + name);
    }
    p = end;
  }
  if (*p != ')') {
    e.other_causes.push_back("unreadable: " + e.text);
    return e;
  }
  e.after = p + 1;
  return e;
}

// Every end line in `text` (a log file), in order.
inline std::vector<ShareEndLine> share_ends_in(const std::string& text) {
  std::vector<ShareEndLine> out;
  size_t from = 0;
  while (from < text.size()) {
    size_t eol = text.find('\n', from);
    if (eol == std::string::npos) eol = text.size();
    if (auto e = read_share_end(text.substr(from, eol - from))) out.push_back(*e);
    from = eol + 1;
  }
  return out;
}

// The "never began" lines in `text`, each what follows the prefix.
inline std::vector<std::string> shares_never_begun_in(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = text.find(kShareNeverBegan); at != std::string::npos; at = text.find(kShareNeverBegan, at + 1)) {
    const size_t from = at + std::strlen(kShareNeverBegan);
    const size_t eol = text.find('\n', from);
    out.push_back(text.substr(from, eol == std::string::npos ? std::string::npos : eol - from));
  }
  return out;
}

}  // namespace vedur::test
