// libFuzzer entry point: the clip mix (see tests/capture/clip_edit/clip_fuzz_bodies.h).
#include "capture/clip_edit/clip_fuzz_bodies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!clip_fuzz::mix(std::span<const uint8_t>(data, size))) __builtin_trap();
  return 0;
}
