// libFuzzer entry point: what the clip list reads of a clip's first 16 KiB (see
// tests/capture/clipfs/clip_info_fuzz_body.h).
#include "capture/clipfs/clip_info_fuzz_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!clip_info_fuzz::head(std::span<const uint8_t>(data, size))) __builtin_trap();
  return 0;
}
