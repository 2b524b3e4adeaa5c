#include "os/gpu/stats.h"

#include <mutex>

#include "core/log.h"

namespace vedur::os::gpu {

namespace {
std::atomic<int64_t> g_texture_bytes{0};
std::atomic<uint64_t> g_misuse{0};
std::mutex g_last_mutex;
std::string g_last;
}  // namespace

int64_t live(Kind kind) { return sim::LiveCounts<Kind>::get(kind); }
int64_t live_texture_bytes() { return g_texture_bytes.load(); }
uint64_t misuse_count() { return g_misuse.load(); }

std::string last_misuse() {
  std::lock_guard lock(g_last_mutex);
  return g_last;
}

namespace detail {

void note_misuse(std::string text) {
  g_misuse.fetch_add(1);
  LOG_WARN("app_lib::os::gpu", "[GPU] misuse: {}", text);
  std::lock_guard lock(g_last_mutex);
  g_last = std::move(text);
}

void add_texture_bytes(int64_t delta) { g_texture_bytes.fetch_add(delta); }

}  // namespace detail
}  // namespace vedur::os::gpu
