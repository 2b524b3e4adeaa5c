#pragma once
// What a capture target looks like right now: a GDI snapshot of a window or a monitor, shrunk
// into a 320 x 180 box and answered as a PNG data URL.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "os/win/types.h"

namespace vedur::capture::platform {

// RGBA pixels, rows top to bottom without padding.
struct SnapshotPixels {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The memory that snapshots being taken at once may hold (their bitmaps and read buffers):
// thumbnails requested together wait for each other rather than all drawing gigabytes at once.
inline constexpr uint64_t kSnapshotBudgetBytes = 1ull << 30;

class SnapshotBudget {
 public:
  explicit SnapshotBudget(uint64_t bytes);

  class Hold {
   public:
    Hold(SnapshotBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    Hold(Hold&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), bytes_(o.bytes_) {}
    Hold& operator=(Hold&&) = delete;
    ~Hold();

   private:
    SnapshotBudget* budget_;
    uint64_t bytes_;
  };

  // The bytes a snapshot of that size holds while it is taken.
  static uint64_t cost(int64_t width, int64_t height);
  // Waits until the snapshot fits beside those being taken (one larger than the whole budget
  // waits until it is alone), then holds its share until the Hold is dropped.
  Hold take(int64_t width, int64_t height);
  uint64_t in_use() const;
  // The most held at once so far.
  uint64_t peak() const;

 private:
  void give_back(uint64_t bytes);

  const uint64_t budget_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t in_use_ = 0;
  uint64_t peak_ = 0;
};

// The budget every thumbnail takes its share from.
SnapshotBudget& thumbnail_snapshot_budget();

// The thumbnail of a target as "data:image/png;base64,...", or the error's text.
Result<std::string> thumbnail_task(std::string target_id);
Result<SnapshotPixels> grab_target_pixels(const std::string& target_id);

// The size that fits into 320 x 180 keeping the aspect (never enlarged).
std::pair<uint32_t, uint32_t> fit_thumbnail_size(uint32_t width, uint32_t height);
// The bitmap's pixels as 32-bit BGRA rows, top row first.
Result<std::vector<uint8_t>> read_bitmap_bgra(os::win::Hdc dc, os::win::Hbitmap bitmap,
                                              int32_t width, int32_t height);
// Nearest-neighbour scaling with opaque output.
std::vector<uint8_t> scale_bgra_to_rgba(const std::vector<uint8_t>& bgra, uint32_t src_width,
                                        uint32_t src_height, uint32_t width, uint32_t height);
// One 8-bit RGBA PNG as a data URL.
Result<std::string> encode_png_base64(const std::vector<uint8_t>& rgba, uint32_t width,
                                      uint32_t height);

}  // namespace vedur::capture::platform
