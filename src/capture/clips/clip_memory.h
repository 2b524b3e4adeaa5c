#pragma once
// How much of a clip may be held in memory at once. The largest clip the replay can make bounds
// what a read, a trim or a mix takes in; a file far larger is no clip of ours and is refused
// before it is read. Clips held whole on their way to the page (read, trimmed or mixed) share
// one budget of memory: each takes its share before it is made and keeps it until the page's
// transport has let the bytes go, so many at once wait for each other instead of exhausting
// the memory.

#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>

#include "capture/clips/replay_session.h"
#include "capture/clips/ring.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/shell/ipc.h"

namespace vedur::capture::clips {

// The longest span a clip can have: the longest window and what the ring keeps beyond it.
inline constexpr uint64_t kClipLongestSpanSeconds =
    kReplayWindowMaxSeconds + kRingExtraRetentionUs / 1'000'000;
// Its video at the highest rate, with a quarter more for the encoder's peaks, and its three
// audio tracks of the largest Opus packets (1275 bytes every 20 ms).
inline constexpr uint64_t kLargestClipVideoBytes =
    kClipLongestSpanSeconds * uint64_t{kReplayMaxBitrateKbps} * 1000 / 8 * 5 / 4;
inline constexpr uint64_t kLargestClipAudioBytes = 3 * kClipLongestSpanSeconds * 50 * 1275;
// The largest clip the replay can make, rounded up with room for the file's boxes.
inline constexpr uint64_t kLargestClipBytes = uint64_t{1536} << 20;
static_assert(kLargestClipVideoBytes + kLargestClipAudioBytes + (uint64_t{1} << 20) <= kLargestClipBytes);
static_assert(kLargestClipBytes <= os::shell::kMaxRawBodyBytes,
              "the page must be able to send every clip back to be trimmed or mixed");

// Clips held whole at once, over the program: as much as the largest one.
inline constexpr uint64_t kClipMemoryBytes = kLargestClipBytes;
// The largest clip in force: kLargestClipBytes, or the lower raw body limit VEDUR_LARGEST_CLIP
// sets (os/shell/body_limit.h). A read refuses a larger file, and the program's clip memory
// (ClipMemory::global()) is as large.
uint64_t largest_clip_bytes();
// What a clip of `bytes` takes while it is on its way to the page: its bytes and, while they are
// put into a line of the control socket, their base64 text.
constexpr uint64_t clip_answer_bytes(uint64_t bytes) { return bytes + (bytes + 2) / 3 * 4; }
// How long a clip waits for its share before it is refused.
inline constexpr core::Duration kClipMemoryWait = std::chrono::seconds(60);

class ClipMemory {
 public:
  // `clock` null: the system clock.
  explicit ClipMemory(uint64_t capacity, core::Clock* clock = nullptr);
  // The program's budget: as much as the largest clip in force (kClipMemoryBytes by default).
  static ClipMemory& global();

  // A share of `bytes` (a larger count takes the whole budget), given in the order asked for
  // once enough is free, and given back when the last copy of the answer goes. Waits at most
  // `wait`; then fails with "not enough memory for {} bytes of clips: {} bytes are on their way
  // to the page".
  Result<std::shared_ptr<void>> reserve(uint64_t bytes, core::Duration wait = kClipMemoryWait);

  uint64_t capacity() const { return capacity_; }
  // Bytes given out and not yet given back.
  uint64_t in_use() const;
  // Shares asked for and not yet given.
  size_t waiting() const;

 private:
  void give_back(uint64_t bytes);

  const uint64_t capacity_;
  core::Clock* clock_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t in_use_ = 0;
  // One entry per waiting share, in the order asked for; only the front may be given.
  std::list<uint64_t> queue_;
  uint64_t next_ticket_ = 0;
};

}  // namespace vedur::capture::clips
