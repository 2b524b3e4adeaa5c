#pragma once
// Live objects and misuse of the GPU stand-in, counted so tests can assert that nothing
// leaked and that no call broke the platform's rules.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "os/sim/live_count.h"

namespace vedur::os::gpu {

enum class Kind : uint32_t {
  Adapter,
  Device,
  Context,
  Texture,
  VideoDevice,
  VideoContext,
  Enumerator,
  Processor,
  InputView,
  OutputView,
  Direct3DDevice,
  Surface,
  Count,
};

// Objects of that kind alive now, in the whole process.
int64_t live(Kind kind);
// Bytes held by live textures.
int64_t live_texture_bytes();

// Calls that broke a rule the platform enforces (a mapped resource used, a copy between
// mismatched textures, an unprotected context used from two threads at once, ...). The real
// platform drops such work or fails the call; the stand-in does the same and counts it here.
uint64_t misuse_count();
std::string last_misuse();

namespace detail {
void note_misuse(std::string text);
void add_texture_bytes(int64_t delta);

// Counts one live object of a kind for the lifetime of the member holding it.
template <Kind K>
using LiveToken = sim::LiveToken<K>;
}  // namespace detail

}  // namespace vedur::os::gpu
