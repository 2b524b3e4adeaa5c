#pragma once
// A peer program a test starts (a dbus-daemon, a Python peer on a private bus), with its standard
// input and output on pipes of its own. It ends with the test program however that ends, even
// killed outright (start_ended_with_this_program): start it from a thread that outlives it, the
// test's own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/started_children.h"
#include "support/wait.h"

namespace vedur::test {

// Reads the next line from `fd` into `buf` (what follows it stays there for the next call); none
// once `deadline` has passed or the stream has ended.
inline std::optional<std::string> read_line(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    if (const size_t nl = buf.find('\n'); nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, int(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf.append(chunk, size_t(n));
  }
}

class PeerProcess {
 public:
  PeerProcess() = default;
  explicit PeerProcess(const std::vector<std::string>& argv) { (void)start(argv); }
  ~PeerProcess() { stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts `argv` (its first word a path); false when it could not be started.
  bool start(const std::vector<std::string>& argv) {
    stop();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return false;
    }
    pid_ = start_ended_with_this_program(argv, in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    if (pid_ < 0) {
      ::close(in[1]);
      ::close(out[0]);
      return false;
    }
    to_ = in[1];
    from_ = out[0];
    return true;
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Writes `line` and a line feed to its input; false when it does not take them.
  bool send(std::string_view line) {
    std::string text(line);
    text += '\n';
    for (size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += size_t(n);
    }
    return true;
  }
  // Its next line of output; none when none comes within `bound`, or its output has ended.
  std::optional<std::string> line(std::chrono::milliseconds bound = kPatience) {
    if (from_ < 0) return std::nullopt;
    return read_line(from_, buf_, std::chrono::steady_clock::now() + bound);
  }

  // Closes its input and ends it (SIGTERM; SIGKILL when it has not ended within the patience),
  // and reaps it.
  void stop() {
    if (to_ >= 0) ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      no_longer_end_with_this_program(pid_);  // it ends now, and is reaped here
      if (!eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) != 0; })) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
    to_ = from_ = pid_ = -1;
    buf_.clear();
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace vedur::test
