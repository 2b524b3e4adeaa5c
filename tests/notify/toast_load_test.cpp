// Toasts posted far faster than the desktop shows them: a few threads do the platform work, what
// waits is bounded (one past the bound is dropped with an error line), and once the desktop has
// caught up every thread has ended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/thread.h"
#include "notify/identity.h"
#include "notify/toast.h"
#include "os/notify/action_centre.h"
#include "os/notify/toasts.h"
#include "os/sim/fault_plan.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vedur::notify {
namespace {

namespace fs = std::filesystem;
namespace nt = os::notify;

class ToastLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vedur_toast_load_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    os::sim::FaultPlan::global().reset();
    centre_ = nt::ActionCentre::global();
    centre_->reset();
    nt::set_toast_backend(centre_);
    activator_registered().store(false);
  }
  void TearDown() override {
    os::sim::FaultPlan::global().reset();
    EXPECT_TRUE(test::eventually([] { return toast_threads_in_flight() == 0; }));
    centre_->reset();
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  static ToastArgs titled(const std::string& title) {
    ToastArgs a;
    a.title = title;
    a.body = "body of " + title;
    a.tag = title;
    a.count = 1;
    return a;
  }

  fs::path root_;
  std::optional<std::string> saved_runtime_;
  std::shared_ptr<nt::ActionCentre> centre_;
};

TEST_F(ToastLoad, ToastsFasterThanTheDesktopUseAFewThreadsAndWaitBoundedly) {
  test::LogCapture logs;
  const size_t threads_before = core::running_threads();
  // The desktop takes no toast until the test lets it.
  os::sim::FaultPlan::global().add(os::sim::Fault{"ToastNotifier.Show", os::sim::FaultKind::Hang});
  constexpr size_t kPosted = 300;
  for (size_t i = 0; i < kPosted; ++i) post_toast(titled("toast " + std::to_string(i)));
  // The threads that took a toast are all held at the desktop now.
  ASSERT_TRUE(test::eventually([] { return os::sim::FaultPlan::global().calls("ToastNotifier.Show") >= 4; }));
  EXPECT_EQ(core::running_threads() - threads_before, 4u) << "toast threads alive at once";
  const size_t dropped = logs.matching("toasts (").size();
  const size_t taken = kPosted - dropped;
  EXPECT_GE(taken, 256u);
  EXPECT_LE(taken, 260u) << "at most 256 wait beside the 4 being shown";
  EXPECT_EQ(toast_threads_in_flight(), taken);
  for (const auto& line : logs.matching("toasts (")) {
    EXPECT_EQ(line.message.rfind("Toast notification failed: 256 toasts (", 0), 0u) << line.message;
  }

  os::sim::FaultPlan::global().clear();
  ASSERT_TRUE(test::eventually([] { return toast_threads_in_flight() == 0; }));
  EXPECT_EQ(centre_->popups(), taken) << "every toast that was taken is shown";
  EXPECT_TRUE(test::eventually([&] { return core::running_threads() == threads_before; }))
      << "the toast threads end once nothing waits";
  EXPECT_EQ(toast_threads_running(), 0u);
}

}  // namespace
}  // namespace vedur::notify
