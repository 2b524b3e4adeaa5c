#pragma once
// Waiting in tests (the rules are in tests/support/README.md): a test of real threads or of the
// real program waits for a condition, never for a fixed time. `eventually` polls the condition
// in real time and answers as soon as it holds; it gives up only after `kPatience`, which a
// slow, loaded machine or a sanitizer build never needs, so such a machine is slower but never
// red.

#include <chrono>
#include <thread>

namespace vedur::test {

inline constexpr std::chrono::seconds kPatience{120};

template <class Pred>
bool eventually(Pred&& pred, std::chrono::milliseconds bound = kPatience) {
  const auto give_up = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > give_up) return pred();
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

}  // namespace vedur::test
