#pragma once
// The single-instance facility. The first process of a user takes a lock in the user's private
// runtime folder and listens on a Unix socket there; a later process finds the lock taken,
// hands its working folder and its arguments to the running one as a framed list and ends
// with exit code 0. The listener accepts only peers of the same user (peer credentials) and
// caps what it reads.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/thread.h"
#include "os/shell/app.h"

namespace vedur::os::shell::plugins {

// A framed list: a little-endian 32-bit count, then each item as a little-endian 32-bit length
// and its bytes.
std::string encode_handover(const std::vector<std::string>& items);
Result<std::vector<std::string>> decode_handover(std::string_view frame);

inline constexpr size_t kMaxHandoverBytes = 1 << 20;
inline constexpr uint32_t kMaxHandoverItems = 4096;

// Called on the event-loop thread with the second process's arguments (its program path
// first) and its working folder.
using SecondInstanceCallback =
    std::function<void(const AppHandle&, const std::vector<std::string>& args, const std::string& cwd)>;

class SingleInstancePlugin final : public Plugin {
 public:
  explicit SingleInstancePlugin(SecondInstanceCallback callback) : callback_(std::move(callback)) {}
  ~SingleInstancePlugin() override;
  std::string_view name() const override { return "single-instance"; }
  Result<std::optional<int>> setup(AppCore& app) override;
  void on_exit(const AppHandle& app) override;

 private:
  Status listen(AppCore& app, const std::string& socket_path);
  void serve();
  void stop();

  SecondInstanceCallback callback_;
  std::weak_ptr<AppCore> app_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  std::string socket_path_;
  core::StopFlag stop_ = core::make_stop_flag();
  core::Thread thread_;
};

// One hand-over attempt of a second process: sends the framed list to the running instance's
// socket and waits for its acknowledgement.
struct HandOver {
  enum Outcome { Delivered, NoListener, Failed } outcome;
  std::string detail;
};
HandOver hand_over(const std::string& socket_path, const std::vector<std::string>& items);

}  // namespace vedur::os::shell::plugins
