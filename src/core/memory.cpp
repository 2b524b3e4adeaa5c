#include "core/memory.h"

#include <dirent.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>

#include "core/thread.h"

namespace vedur::core {

void keep_large_blocks_apart() { (void)::mallopt(M_MMAP_THRESHOLD, 128 * 1024); }

std::vector<uint8_t> large_buffer(size_t n) {
  constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
  std::vector<uint8_t> buffer;
  buffer.reserve(n);
  const auto from = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t begin = (from + kLargePage - 1) & ~(kLargePage - 1);
  const uintptr_t end = (from + n) & ~(kLargePage - 1);
  // Only a hint: where the system has no large pages to give, the buffer has small ones.
  if (n > 0 && end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  buffer.resize(n);
  return buffer;
}

MemoryReport memory_report() {
  MemoryReport r;
  const struct mallinfo2 m = ::mallinfo2();
  r.in_use = m.uordblks + m.hblkhd;
  r.free_held = m.fordblks;
  if (FILE* statm = std::fopen("/proc/self/statm", "re")) {
    unsigned long long size = 0, resident = 0;
    if (std::fscanf(statm, "%llu %llu", &size, &resident) == 2) {
      r.resident = resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    std::fclose(statm);
  }
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* e = ::readdir(tasks)) {
      if (e->d_name[0] != '.') ++r.os_threads;
    }
    ::closedir(tasks);
  }
  r.core_threads = running_threads();
  return r;
}

}  // namespace vedur::core
