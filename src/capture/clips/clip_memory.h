#pragma once
// How much of a clip may be held in memory at once. The largest clip the replay can make bounds
// what a read, a trim or a mix takes in; a file far larger is no clip of ours and is refused
// before it is read. Clips held whole on their way to the page (read, trimmed or mixed) share
// one budget of memory: each takes its share before it is made and keeps it until the page's
// transport has let the bytes go, so many at once wait for each other instead of exhausting
// the memory. The shares that wait take turns by caller (a control connection, a page: the
// lane of its calls), so one caller's backlog of clips never stands in front of another
// caller's clip. A share that waits is a queued continuation, not a waiting thread.

#include <cstdint>
#include <functional>
#include <memory>

#include "capture/clips/replay_session.h"
#include "capture/clips/ring.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/runtime.h"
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
  using Share = std::shared_ptr<void>;
  using Given = std::function<void(Result<Share>)>;

  // `clock` null: the system clock.
  explicit ClipMemory(uint64_t capacity, core::Clock* clock = nullptr);
  // Shares still waiting are refused; shares given out may outlive the budget.
  ~ClipMemory();
  ClipMemory(const ClipMemory&) = delete;
  ClipMemory& operator=(const ClipMemory&) = delete;
  // The program's budget: as much as the largest clip in force (kClipMemoryBytes by default).
  static ClipMemory& global();

  // A share of `bytes` (a larger count takes the whole budget) for the caller `lane`, given once
  // enough is free and it is its turn (see reserve_later), and given back when the last copy of
  // the answer goes. Waits at most `wait`; then fails with "not enough memory for {} bytes of
  // clips: {} bytes are on their way to the page". The calling thread waits: the program's
  // commands use reserve_later.
  Result<Share> reserve(uint64_t bytes, core::Duration wait = kClipMemoryWait, core::Lane lane = core::kProgramLane);

  // The same without a thread waiting meanwhile: `given` gets the share or the refusal, once.
  // A share free at once (nobody waits) is given on the calling thread before this returns; one
  // that waits is given on the budget's own thread ("clip-memory"), which runs only while
  // shares wait, so `given` should hand longer work on.
  //
  // The shares that wait take turns by `lane`, their caller's: the budget, once enough is free,
  // gives the next share of the lane whose turn it is, and each lane's shares go in the order
  // asked. The lane in turn is the one given a share longest ago; a lane that comes holding and
  // awaiting none takes its place as if given a share just before the last one given. So a
  // caller with one share waiting is given it as soon as the share being held is given back,
  // however many another caller has waiting. The share in turn waits for room and no share of
  // another lane goes past it; a lane that comes goes before the lane given the last share at
  // most, so however many callers keep coming, none waits behind them for ever.
  //
  // `gone` (optional) tells that nobody wants the share any more (the caller has gone): a
  // waiting share is then refused, "nobody waits for {} bytes of clips any more", instead of
  // holding up those after it (within a second, or at once when it is the next to be given).
  // Neither is called with the budget's lock held. However many wait, in however many lanes,
  // each costs the budget a few steps.
  void reserve_later(uint64_t bytes, core::Duration wait, Given given, std::function<bool()> gone = {},
                     core::Lane lane = core::kProgramLane);

  uint64_t capacity() const;
  // Bytes given out and not yet given back.
  uint64_t in_use() const;
  // Shares asked for and not yet given.
  size_t waiting() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace vedur::capture::clips
