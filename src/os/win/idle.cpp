#include "os/win/idle.h"

#include <atomic>
#include <chrono>

#include "os/sim/fault_plan.h"

namespace vedur::os::win {

namespace {

const std::chrono::steady_clock::time_point g_start = std::chrono::steady_clock::now();
std::atomic<uint32_t> g_last_input{0};

}  // namespace

uint32_t get_tick_count() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - g_start)
                .count();
  return static_cast<uint32_t>(static_cast<uint64_t>(ms));
}

std::optional<uint32_t> get_last_input_tick() {
  if (sim::planned("GetLastInputInfo")) return std::nullopt;
  return g_last_input.load(std::memory_order_relaxed);
}

void note_user_input() { g_last_input.store(get_tick_count(), std::memory_order_relaxed); }

}  // namespace vedur::os::win
