#include "capture/encode/av1_latch.h"

#include <atomic>

namespace vedur::capture::encode {
namespace {
std::atomic<bool> g_av1_latched{false};
}  // namespace

bool av1_latched() { return g_av1_latched.load(std::memory_order_acquire); }

void latch_av1() { g_av1_latched.store(true, std::memory_order_release); }

void clear_av1_latch_for_tests() { g_av1_latched.store(false, std::memory_order_release); }

}  // namespace vedur::capture::encode
