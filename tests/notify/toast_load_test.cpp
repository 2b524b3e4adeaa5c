// Toasts posted far faster than the desktop shows them: one thread does the platform work in
// order, what waits is bounded (one past the bound is dropped with an error line), and once the
// desktop has caught up the thread has ended. And what toasts leave behind (avatar files, toasts
// held by the action centre) stays bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/thread.h"
#include "notify/identity.h"
#include "notify/toast.h"
#include "notify/toast_xml.h"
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

TEST_F(ToastLoad, ToastsFasterThanTheDesktopUseOneThreadAndWaitBoundedly) {
  test::LogCapture logs;
  const size_t threads_before = core::running_threads();
  // The desktop takes no toast until the test lets it.
  os::sim::FaultPlan::global().add(os::sim::Fault{"ToastNotifier.Show", os::sim::FaultKind::Hang});
  constexpr size_t kPosted = 300;
  for (size_t i = 0; i < kPosted; ++i) post_toast(titled("toast " + std::to_string(i)));
  // The thread that took the first toast is held at the desktop now.
  ASSERT_TRUE(test::eventually([] { return os::sim::FaultPlan::global().calls("ToastNotifier.Show") >= 1; }));
  EXPECT_EQ(core::running_threads() - threads_before, 1u) << "toast threads alive at once";
  const size_t dropped = logs.matching("toasts (").size();
  const size_t taken = kPosted - dropped;
  EXPECT_GE(taken, 256u);
  EXPECT_LE(taken, 257u) << "at most 256 wait beside the one being shown";
  EXPECT_EQ(toast_threads_in_flight(), taken);
  for (const auto& line : logs.matching("toasts (")) {
    EXPECT_EQ(line.message.rfind("Toast notification failed: 256 toasts (", 0), 0u) << line.message;
  }

  os::sim::FaultPlan::global().clear();
  ASSERT_TRUE(test::eventually([] { return toast_threads_in_flight() == 0; }));
  EXPECT_EQ(centre_->popups(), taken) << "every toast that was taken is shown";
  EXPECT_EQ(os::sim::FaultPlan::global().calls("ToastNotifier.Show"), taken);
  // Shown in the order they were posted: the action centre holds the last ones taken.
  const auto held = centre_->toasts();
  ASSERT_EQ(held.size(), nt::kActionCentreToastsPerApp);
  EXPECT_EQ(held.back().title, "toast " + std::to_string(taken - 1));
  EXPECT_TRUE(test::eventually([&] { return core::running_threads() == threads_before; }))
      << "the toast thread ends once nothing waits";
  EXPECT_EQ(toast_threads_running(), 0u);
}

TEST_F(ToastLoad, AvatarFilesAndHeldToastsStayBoundedWhateverThePageSends) {
  // 100 toasts, each with a picture under a key of its own.
  const std::string picture = "data:image/png;base64,iVBORw0KGgo=";
  for (int i = 0; i < 100; ++i) {
    ToastArgs a = titled("toast " + std::to_string(i));
    a.icon_data = picture;
    a.icon_key = "sender " + std::to_string(i);
    post_toast(std::move(a));
  }
  ASSERT_TRUE(test::eventually([] { return toast_threads_in_flight() == 0; }));
  const fs::path temp = root_ / "vedur-temp";
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(temp)) {
    if (e.path().filename().string().rfind("vedur_avatar_", 0) == 0) ++files;
  }
  EXPECT_EQ(files, 32u) << "only the newest avatar files are kept";
  EXPECT_TRUE(fs::exists(temp / ("vedur_avatar_" + fnv1a64("sender 99") + ".png")));
  EXPECT_TRUE(fs::exists(temp / ("vedur_avatar_" + fnv1a64("sender 68") + ".png")));
  EXPECT_FALSE(fs::exists(temp / ("vedur_avatar_" + fnv1a64("sender 67") + ".png")));
  EXPECT_FALSE(fs::exists(temp / ("vedur_avatar_" + fnv1a64("sender 0") + ".png")));
  // The action centre holds the program's newest 20, and their pictures are all still there.
  const auto held = centre_->toasts();
  ASSERT_EQ(held.size(), nt::kActionCentreToastsPerApp);
  EXPECT_EQ(held.front().title, "toast 80");
  EXPECT_EQ(held.back().title, "toast 99");
  for (const auto& t : held) {
    ASSERT_TRUE(t.image) << t.title;
    EXPECT_TRUE(fs::exists(*t.image)) << t.title;
  }
  EXPECT_EQ(centre_->popups(), 100u) << "every toast was shown";

  // A picture past 4 MiB gives a toast without one, and no file.
  ToastArgs big = titled("big picture");
  big.icon_data = "data:image/png;base64," + std::string(((size_t{4} << 20) + 3) / 3 * 4, 'A');
  big.icon_key = "big sender";
  post_toast(std::move(big));
  ASSERT_TRUE(test::eventually([] { return toast_threads_in_flight() == 0; }));
  ASSERT_EQ(centre_->toasts().back().title, "big picture");
  EXPECT_FALSE(centre_->toasts().back().image);
  EXPECT_FALSE(fs::exists(temp / ("vedur_avatar_" + fnv1a64("big sender") + ".png")));
}

}  // namespace
}  // namespace vedur::notify
