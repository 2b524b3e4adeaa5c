#pragma once
// A check that the AMF-shaped runtime, when it loads on this machine, holds no object and
// counts no misuse. Returns the counters it read (nullopt when the runtime does not load, or
// its counters cannot be read, which fails the test) for a caller that checks more of them.

#include <gtest/gtest.h>

#include <optional>

#include "capture/encode/amf/session.h"
#include "os/dynlib/dynlib.h"
#include "os/dynlib/host_abi.h"

namespace vedur::test {

inline std::optional<VedurRuntimeCounters> expect_amf_runtime_clean() {
  if (!capture::encode::load_amf_runtime().ok()) return std::nullopt;
  auto m = os::dynlib::load_library(VAMF_LIBRARY_NAME);
  if (!m) {
    ADD_FAILURE() << "the AMF runtime loads but its library cannot be opened again";
    return std::nullopt;
  }
  auto counters =
      reinterpret_cast<VedurRuntimeCountersFn>(os::dynlib::get_proc_address(m, VEDUR_RUNTIME_READ_COUNTERS));
  VedurRuntimeCounters c{};
  c.size = sizeof c;
  const bool read = counters && counters(&c) == 0;
  os::dynlib::free_library(m);
  if (!read) {
    ADD_FAILURE() << "the AMF runtime's counters cannot be read";
    return std::nullopt;
  }
  EXPECT_EQ(c.live_objects, 0u) << "AMF runtime objects left alive";
  EXPECT_EQ(c.misuse, 0u) << c.last_misuse;
  return c;
}

}  // namespace vedur::test
