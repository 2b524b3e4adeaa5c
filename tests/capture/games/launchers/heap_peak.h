#pragma once
// The heap this test program holds: its operator new and delete count the bytes of every live
// block (heap_peak.cpp), so a test can ask how much more a call held at its peak than before.

#include <cstdint>

namespace vedur::launcher_test {

// The most heap bytes held at once, above the level when it was made, while it lives. One at a
// time; other threads' blocks count too, so tests keep their bounds far from such noise.
class HeapPeak {
 public:
  HeapPeak();
  int64_t growth() const;

 private:
  int64_t base_;
};

}  // namespace vedur::launcher_test
