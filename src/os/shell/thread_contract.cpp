#include "os/shell/thread_contract.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/fd_write.h"

namespace vedur::os::shell {

namespace {

std::mutex g_mutex;
ThreadContractHandler* g_handler = new ThreadContractHandler();  // outlives statics

using core::write_all;

}  // namespace

void set_thread_contract_handler(ThreadContractHandler handler) {
  std::lock_guard lock(g_mutex);
  *g_handler = std::move(handler);
}

void thread_contract_broken(std::string_view call) {
  ThreadContractHandler handler;
  {
    std::lock_guard lock(g_mutex);
    handler = *g_handler;
  }
  if (handler) {
    handler(call);
    return;
  }
  write_all(STDERR_FILENO, "vedur: thread contract broken: " + std::string(call) +
                               " ran off the event-loop thread\n");
  std::abort();
}

}  // namespace vedur::os::shell
