#pragma once
// The times of the pictures handed to an encoder whose packets have not come out yet, and the
// matching of each packet to the picture it encodes.
//
// NVENC and AMF number their inputs (0, 1, 2 ... per session) and give the number back as the
// timestamp of that input's packet: such an input is matched by its number, and the inputs
// handed over before it are given up (an encoder answers its pictures in order, so a picture it
// answered with nothing never comes). Media Foundation numbers nothing: its inputs go first in,
// first out. At most kLimit inputs wait, the oldest going first, so an encoder that drops inputs
// neither grows the queue nor shifts the times of later packets by more than kLimit inputs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>

#include "capture/encode/encoder.h"

namespace vedur::capture::encode {

// The number the backend gives its next input, returned as the timestamp of that input's
// packet; none for a backend that does not number its inputs.
inline std::optional<uint64_t> next_input_stamp(const EncoderBackend& encoder) {
  if (const auto* s = std::get_if<NvencSession>(&encoder.backend)) return s->submitted;
  if (const auto* s = std::get_if<AmfSession>(&encoder.backend)) return s->submitted;
  return std::nullopt;
}

template <class Time>
class PendingInputTimes {
 public:
  static constexpr size_t kLimit = 8;

  // An input handed to the encoder: its number (none when the backend numbers nothing) and time.
  void push(std::optional<uint64_t> stamp, Time time) {
    entries_.push_back({stamp, time});
    while (entries_.size() > kLimit) entries_.pop_front();
  }
  // Withdraws the newest input (its encode failed).
  void withdraw_newest() {
    if (!entries_.empty()) entries_.pop_back();
  }
  // The time for a packet carrying `stamp`: the time of the input numbered so; the oldest time
  // when no input carries that number (inputs without one never match, so a packet of a backend
  // that numbers nothing may pass its timestamp too); `fallback` when nothing waits.
  Time take(std::optional<uint64_t> stamp, Time fallback) {
    if (stamp) {
      for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].stamp == stamp) {
          const Time time = entries_[i].time;
          entries_.erase(entries_.begin(), entries_.begin() + std::ptrdiff_t(i) + 1);
          return time;
        }
      }
    }
    if (entries_.empty()) return fallback;
    const Time time = entries_.front().time;
    entries_.pop_front();
    return time;
  }
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

 private:
  struct Entry {
    std::optional<uint64_t> stamp;
    Time time{};
  };
  std::deque<Entry> entries_;
};

}  // namespace vedur::capture::encode
