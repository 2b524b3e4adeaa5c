#pragma once
// Live objects of a stand-in, counted per kind for the whole process, so tests can assert that
// nothing leaked. A kind is a value of an enumeration whose last value is `Count`.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace vedur::os::sim {

template <class Kind>
class LiveCounts {
 public:
  static int64_t get(Kind kind) { return counts_[index(kind)].load(); }
  static void add(Kind kind, int64_t delta) { counts_[index(kind)].fetch_add(delta); }

 private:
  static constexpr size_t index(Kind kind) { return static_cast<size_t>(kind); }
  static inline std::array<std::atomic<int64_t>, index(Kind::Count)> counts_{};
};

// Counts one live object of kind K for the lifetime of the member holding it.
template <auto K>
struct LiveToken {
  using Counts = LiveCounts<decltype(K)>;
  LiveToken() { Counts::add(K, 1); }
  LiveToken(const LiveToken&) { Counts::add(K, 1); }
  LiveToken& operator=(const LiveToken&) { return *this; }
  ~LiveToken() { Counts::add(K, -1); }
};

}  // namespace vedur::os::sim
