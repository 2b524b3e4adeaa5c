#pragma once
// A local control socket: a Unix stream socket that accepts peers of the same user only and
// carries newline-terminated lines both ways. One IO thread serves every connection; lines are
// handed to the owner as they arrive, and lines sent from any thread are queued per connection
// (a connection whose queue passes the cap is dropped, so a slow reader never stalls the
// sender).

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "os/shell/ipc.h"

namespace vedur::os::shell::headless {

struct Waker;

class Connection final : public ChannelSink {
 public:
  ~Connection() override;
  // Queues `line` plus a line feed. Fails once the connection is closed.
  Status send_line(std::string_view line);
  // A channel message as a line {"type":"channel","channel":N,"value"|"bytes":...}.
  Status send(uint32_t channel_id, ChannelMessage message) override;
  uint64_t id() const { return id_; }
  bool closed() const;

 private:
  friend class ControlServer;
  Connection(int fd, uint64_t id, std::shared_ptr<Waker> waker)
      : fd_(fd), id_(id), waker_(std::move(waker)) {}
  // With mutex_ held: writes what the socket takes now.
  void flush_locked();

  mutable std::mutex mutex_;
  int fd_;
  uint64_t id_;
  std::shared_ptr<Waker> waker_;
  std::deque<std::string> out_;
  size_t out_offset_ = 0;  // bytes of out_.front() already written
  size_t out_bytes_ = 0;
  bool closed_ = false;
  std::string in_;  // IO thread only
};

class ControlServer {
 public:
  using LineHandler = std::function<void(const std::shared_ptr<Connection>&, std::string line)>;
  using ConnectHandler = std::function<void(const std::shared_ptr<Connection>&)>;

  // Binds and listens at `path` (mode 0600) and starts the IO thread. An existing socket file
  // is replaced unless a server answers on it; any other file there is an error.
  static Result<std::unique_ptr<ControlServer>> start(std::string path, LineHandler on_line,
                                                      ConnectHandler on_connect);
  ~ControlServer();

  // Queues the line on every open connection.
  void broadcast(std::string_view line);
  // Stops the IO thread (bounded), closes every connection and removes the socket file.
  void stop();
  const std::string& path() const { return path_; }

  static constexpr size_t kMaxLine = 64 * 1024 * 1024;
  static constexpr size_t kMaxQueued = 64 * 1024 * 1024;

 private:
  ControlServer() = default;
  void io_loop();
  void accept_all();
  // False when the connection is finished.
  bool read_from(const std::shared_ptr<Connection>& c);

  std::string path_;
  int listen_fd_ = -1;
  std::shared_ptr<Waker> waker_;
  LineHandler on_line_;
  ConnectHandler on_connect_;
  core::StopFlag stop_ = core::make_stop_flag();
  core::Thread thread_;
  std::mutex conns_mutex_;
  std::vector<std::shared_ptr<Connection>> conns_;
  uint64_t next_id_ = 1;
  bool stopped_ = false;
};

}  // namespace vedur::os::shell::headless
