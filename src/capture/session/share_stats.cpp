#include "capture/session/share_stats.h"

namespace vedur::capture::session {

ShareStats& share_stats() {
  static ShareStats stats;
  return stats;
}

}  // namespace vedur::capture::session
