#include "capture/session/counters.h"

namespace vedur::capture::session {

CaptureCounters& capture_counters() {
  static CaptureCounters counters;
  return counters;
}

}  // namespace vedur::capture::session
