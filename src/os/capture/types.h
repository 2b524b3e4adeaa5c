#pragma once
// Values of the graphics-capture stand-in: sizes, time spans, pixel formats, event tokens,
// status codes and the counters of live objects.

#include <cstdint>
#include <string>

#include "core/winerr.h"
#include "os/gpu/types.h"
#include "os/sim/live_count.h"

namespace vedur::os::capture {

using core::WinError;
using core::WinResult;
using core::WinStatus;
using gpu::Ref;

struct SizeInt32 {
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const SizeInt32&) const = default;
};

// A duration in 100-nanosecond units.
struct TimeSpan {
  int64_t duration = 0;
};

using EventToken = int64_t;

// The pixel format of captured frames (the platform's DirectXPixelFormat numbering).
inline constexpr uint32_t kPixelFormatB8G8R8A8UIntNormalized = 87;

namespace hr {
using gpu::hr::kInvalidArg;
using gpu::hr::kNoInterface;
using gpu::hr::kOutOfMemory;
using gpu::hr::kPointer;
inline constexpr uint32_t kIllegalMethodCall = 0x8000000E;
inline constexpr uint32_t kClosed = 0x80000013;
}  // namespace hr

enum class Kind : uint32_t { Item, FramePool, Frame, Session, Count };

// Objects of a kind alive now in the whole process.
int64_t live(Kind kind);

// Uses the platform leaves undefined that the stand-in caught (a buffer texture still held
// after its frame was given back, ...): the stand-in refuses to go on with them and counts them.
uint64_t misuse_count();
std::string last_misuse();

namespace detail {
void note_misuse(std::string text);

template <Kind K>
using LiveToken = sim::LiveToken<K>;
}  // namespace detail

}  // namespace vedur::os::capture
