#include "capture/wire/counters.h"

namespace vedur::capture::wire {

CaptureCounters& capture_counters() {
  static CaptureCounters counters;
  return counters;
}

}  // namespace vedur::capture::wire
