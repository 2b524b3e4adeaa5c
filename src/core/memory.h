#pragma once
// The process's memory: how the allocator gives freed memory back to the system, and what the
// process holds now, as the allocator and the kernel count it (for tests and the control
// socket's "memory" op, which check that work a client started gives its memory and threads
// back once it is over).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vedur::core {

// Blocks of 128 KiB and more get pages of their own and go back to the system when freed. By
// default the allocator raises that bound to the largest block freed so far (up to 32 MiB),
// after which picture-sized buffers come from its heaps, and a heap keeps what a session freed
// in scattered pieces it seldom gives back: repeated sessions then hold hundreds of MiB that
// nothing uses. Call once, first thing in the process.
void keep_large_blocks_apart();

// A buffer of `n` zero bytes, to be written over at once (a large body decoded into it). Where
// it spans large pages, they are asked for before its first byte is touched: hundreds of MiB
// then come in 2 MiB pages, not 4 KiB ones, and on a busy machine the faults of a fresh buffer's
// small pages cost more than decoding into it.
std::vector<uint8_t> large_buffer(size_t n);

struct MemoryReport {
  uint64_t in_use = 0;        // bytes handed out by the allocator and not freed (large blocks too)
  uint64_t free_held = 0;     // bytes freed but kept by the allocator for later use
  uint64_t resident = 0;      // bytes of the process in memory (its resident set)
  uint64_t os_threads = 0;    // threads of the process
  uint64_t core_threads = 0;  // of those, the ones started through core::Thread and running
};

MemoryReport memory_report();

}  // namespace vedur::core
