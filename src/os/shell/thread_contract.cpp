#include "os/shell/thread_contract.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace vedur::os::shell {

namespace {

std::mutex g_mutex;
ThreadContractHandler* g_handler = new ThreadContractHandler();  // outlives statics

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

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
