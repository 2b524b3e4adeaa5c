#include "capture/games/launchers/heap_peak.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<int64_t> g_heap_live{0};
std::atomic<int64_t> g_heap_peak{0};

void* heap_take(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) return nullptr;
  const auto size = static_cast<int64_t>(::malloc_usable_size(p));
  const int64_t live = g_heap_live.fetch_add(size, std::memory_order_relaxed) + size;
  int64_t peak = g_heap_peak.load(std::memory_order_relaxed);
  while (live > peak && !g_heap_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return p;
}

void heap_give(void* p) noexcept {
  if (!p) return;
  g_heap_live.fetch_sub(static_cast<int64_t>(::malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) {
  if (void* p = heap_take(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  if (void* p = heap_take(n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return heap_take(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return heap_take(n); }
void operator delete(void* p) noexcept { heap_give(p); }
void operator delete[](void* p) noexcept { heap_give(p); }
void operator delete(void* p, std::size_t) noexcept { heap_give(p); }
void operator delete[](void* p, std::size_t) noexcept { heap_give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { heap_give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { heap_give(p); }

namespace vedur::launcher_test {

HeapPeak::HeapPeak() : base_(g_heap_live.load(std::memory_order_relaxed)) {
  g_heap_peak.store(base_, std::memory_order_relaxed);
}

int64_t HeapPeak::growth() const { return g_heap_peak.load(std::memory_order_relaxed) - base_; }

}  // namespace vedur::launcher_test
