#include "capture/encode/share_stats.h"

namespace vedur::capture::encode {

ShareStats& share_stats() {
  static ShareStats stats;
  return stats;
}

}  // namespace vedur::capture::encode
