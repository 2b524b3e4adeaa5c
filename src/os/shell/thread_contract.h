#pragma once
// The thread contract of the shell: windows, web views and dialogs belong to the event-loop
// thread. Every such call checks that it runs there; a call from another thread is a defect of
// the caller, reported by the contract's handler. The default handler writes one line to
// standard error and aborts the process, in every build and in both backends, so that an
// off-thread call fails whatever test makes it. Code off the loop posts its work to the loop
// (Backend::post, AppHandle::run_on_main_thread) instead.

#include <functional>
#include <string_view>
#include <thread>
#include <atomic>

namespace vedur::os::shell {

// Called with the name of the offending call ("Window::show", ...). The default writes
// "vedur: thread contract broken: {call} ran off the event-loop thread" and aborts.
using ThreadContractHandler = std::function<void(std::string_view call)>;

// Replaces the handler for the whole process (null: back to the default). For tests that check
// the contract without ending their process.
void set_thread_contract_handler(ThreadContractHandler handler);

// Reports a broken contract through the handler.
void thread_contract_broken(std::string_view call);

// The event-loop thread of one backend. bind() is called by the thread that runs the loop;
// before bind() no thread is the loop thread, so every checked call is refused.
class LoopThread {
 public:
  void bind() { id_.store(std::this_thread::get_id()); }
  void unbind() { id_.store(std::thread::id{}); }
  bool is_current() const { return id_.load() == std::this_thread::get_id(); }
  // Reports `call` through the contract's handler unless it runs on the loop thread.
  void check(std::string_view call) const {
    if (!is_current()) thread_contract_broken(call);
  }

 private:
  std::atomic<std::thread::id> id_{};
};

}  // namespace vedur::os::shell
