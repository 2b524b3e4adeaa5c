#pragma once
// A thread of a test that is joined however the test leaves its scope. A failed ASSERT_* (or a
// throw) between the start of a plain std::thread and its join destroys a joinable thread, which
// ends the whole test program ("terminate called without an active exception") and loses every
// later test. This one joins in its destructor instead; a test whose thread waits for something
// the test would have done later (a gate opened, a share given back) names that step as
// `release`: it runs before the join when the test leaves early, so the join cannot hang.

#include <functional>
#include <thread>
#include <utility>

namespace vedur::test {

class JoinedThread {
 public:
  template <class F>
  explicit JoinedThread(F body) : thread_(std::move(body)) {}
  template <class F>
  JoinedThread(F body, std::function<void()> release) : release_(std::move(release)), thread_(std::move(body)) {}
  ~JoinedThread() {
    if (!thread_.joinable()) return;
    if (release_) release_();
    thread_.join();
  }
  JoinedThread(JoinedThread&&) = default;
  JoinedThread& operator=(JoinedThread&&) = delete;
  JoinedThread(const JoinedThread&) = delete;
  JoinedThread& operator=(const JoinedThread&) = delete;

  // The test's own join, once it has done what the thread waits for.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool joinable() const { return thread_.joinable(); }

 private:
  std::function<void()> release_;
  std::thread thread_;
};

}  // namespace vedur::test
