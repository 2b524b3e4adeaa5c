// Toasts end to end on the simulated action centre: what shows, updates in place, clears,
// avatars in the private temporary folder, the notifications switch, and every failing call.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/text.h"
#include "core/thread.h"
#include "support/threads.h"
#include "support/wait.h"
#include "notify/identity.h"
#include "notify/toast.h"
#include "notify/toast_xml.h"
#include "os/notify/action_centre.h"
#include "os/notify/toasts.h"
#include "os/sim/fault_plan.h"
#include "os/win/temp_path.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "support/wait.h"

namespace vedur::notify {
namespace {

namespace fs = std::filesystem;
namespace nt = os::notify;
using core::log::Level;

class ToastFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vedur_toast_flow_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old) saved_runtime_ = old;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    os::sim::FaultPlan::global().reset();
    centre_ = nt::ActionCentre::global();
    centre_->reset();
    nt::set_toast_backend(centre_);
    activator_registered().store(false);
  }
  void TearDown() override {
    settle();
    os::sim::FaultPlan::global().reset();
    centre_->reset();
    if (saved_runtime_) ::setenv("XDG_RUNTIME_DIR", saved_runtime_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  // Waits for the toast threads started so far.
  static void settle() {
    ASSERT_TRUE(vedur::test::eventually([] { return toast_threads_in_flight() == 0; }));
  }
  void post(ToastArgs a) {
    post_toast(std::move(a));
    settle();
  }
  static ToastArgs args(std::string title, std::string body, std::optional<std::string> tag = std::nullopt,
                        bool suppress = false, uint32_t count = 1) {
    ToastArgs a;
    a.title = std::move(title);
    a.body = std::move(body);
    a.tag = std::move(tag);
    a.suppress_popup = suppress;
    a.count = count;
    return a;
  }
  fs::path temp_dir() const { return root_ / "vedur-temp"; }

  fs::path root_;
  std::optional<std::string> saved_runtime_;
  std::shared_ptr<nt::ActionCentre> centre_;
};

TEST_F(ToastFlow, ATaggedToastShowsItsBoundTextsLiterally) {
  ToastArgs a = args("<b>Ann & Bo</b>", "1 < 2 \"quoted\"", "chat-7", false, 42);
  a.context = "room 1";
  post(a);
  auto toasts = centre_->toasts();
  ASSERT_EQ(toasts.size(), 1u);
  const auto& t = toasts[0];
  EXPECT_EQ(t.title, "<b>Ann & Bo</b>") << "texts never enter the document";
  EXPECT_EQ(t.body, "1 < 2 \"quoted\"");
  EXPECT_EQ(t.app_id, std::string(kAumidUtf8));
  EXPECT_EQ(t.tag, fnv1a64("chat-7"));
  EXPECT_EQ(t.group, "vedur");
  EXPECT_EQ(t.launch, "vedur://notification?context=room%201");
  EXPECT_EQ(t.activation_type, "protocol") << "before the activator is registered";
  EXPECT_TRUE(t.popup);
  EXPECT_EQ(t.sequence, 42u);
  EXPECT_FALSE(t.image);

  activator_registered().store(true);
  post(args("t", "b"));
  EXPECT_EQ(centre_->toasts().back().activation_type, "foreground");
  EXPECT_EQ(centre_->toasts().back().tag, "") << "no tag: neither tag nor group";
  EXPECT_EQ(centre_->toasts().back().group, "");
}

TEST_F(ToastFlow, UpdateFlowByTagAndSuppression) {
  struct Step {
    enum { Post, Clear } kind;
    std::optional<std::string> tag;
    bool suppress;
    std::string title;
  };
  struct Row {
    std::string name;
    std::vector<Step> steps;
    size_t toasts;
    std::string last_title;
    uint64_t popups;
    bool last_popup;
  };
  const Row rows[] = {
      {"suppressed update changes the live toast in place",
       {{Step::Post, "t", false, "one"}, {Step::Post, "t", true, "two"}}, 1, "two", 1, true},
      {"suppressed update of a cleared toast posts it without pop-up",
       {{Step::Post, "t", false, "one"}, {Step::Clear, "t", false, ""}, {Step::Post, "t", true, "two"}}, 1, "two", 1,
       false},
      {"suppressed without tag posts a new toast without pop-up",
       {{Step::Post, std::nullopt, false, "one"}, {Step::Post, std::nullopt, true, "two"}}, 2, "two", 1, false},
      {"the same tag without suppression replaces the toast with a pop-up",
       {{Step::Post, "t", false, "one"}, {Step::Post, "t", false, "two"}}, 1, "two", 2, true},
      {"another tag is another toast", {{Step::Post, "t", false, "one"}, {Step::Post, "u", true, "two"}}, 2, "two", 1,
       false},
      {"the empty tag is a tag", {{Step::Post, "", false, "one"}, {Step::Clear, "", false, ""}}, 0, "", 1, false},
      {"clearing another tag leaves the toast", {{Step::Post, "t", false, "one"}, {Step::Clear, "T", false, ""}}, 1,
       "one", 1, true},
  };
  for (auto& r : rows) {
    centre_->reset();
    for (auto& s : r.steps) {
      if (s.kind == Step::Post) {
        post(args(s.title, "body of " + s.title, s.tag, s.suppress));
      } else {
        clear_toast(*s.tag);
        settle();
      }
    }
    auto toasts = centre_->toasts();
    ASSERT_EQ(toasts.size(), r.toasts) << r.name;
    EXPECT_EQ(centre_->popups(), r.popups) << r.name;
    if (toasts.empty()) continue;
    EXPECT_EQ(toasts.back().title, r.last_title) << r.name;
    EXPECT_EQ(toasts.back().body, "body of " + r.last_title) << r.name;
    EXPECT_EQ(toasts.back().popup, r.last_popup) << r.name;
  }
}

TEST_F(ToastFlow, AnInPlaceUpdateLogsItsSequence) {
  test::LogCapture logs;
  post(args("one", "b", "t"));
  post(args("two", "b", "t", true, 9));
  EXPECT_EQ(logs.messages("app_lib::notify::notifications::chatter").back(),
            "Notifications: updated live toast in place (seq 9)");
}

TEST_F(ToastFlow, AvatarsGoToThePrivateTemporaryFolder) {
  struct Row {
    std::optional<std::string> data, key;
    std::optional<std::string> file;
  };
  const Row rows[] = {
      {"data:image/png;base64,iVBORw0KGgo=", "u1", "vedur_avatar_" + fnv1a64("u1") + ".png"},
      {"data:image/svg+xml;base64,iVBORw0KGgo=", "u2", "vedur_avatar_" + fnv1a64("u2") + ".jpg"},
      {"data:image/png;base64,iVBORw0KGgo=", std::nullopt, std::nullopt},
      {std::nullopt, "u3", std::nullopt},
      {"data:image/png;base64,iVBORw0KGgo", "u4", std::nullopt},
      {"http://example/x.png", "u5", std::nullopt},
  };
  for (auto& r : rows) {
    centre_->reset();
    fs::remove_all(temp_dir());
    ToastArgs a = args("t", "b");
    a.icon_data = r.data;
    a.icon_key = r.key;
    post(a);
    auto toasts = centre_->toasts();
    ASSERT_EQ(toasts.size(), 1u);
    if (!r.file) {
      EXPECT_FALSE(toasts[0].image) << r.data.value_or("-");
      EXPECT_TRUE(!fs::exists(temp_dir()) || fs::is_empty(temp_dir())) << "no file written";
      continue;
    }
    const fs::path file = temp_dir() / *r.file;
    ASSERT_TRUE(toasts[0].image);
    EXPECT_EQ(*toasts[0].image, file.string());
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes, std::string("\x89PNG\r\n\x1a\n", 8));
    struct stat st {};
    ASSERT_EQ(::stat(temp_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the temporary folder is the user's own";
  }
}

TEST_F(ToastFlow, AnUnwritableAvatarGivesAToastWithoutPictureAndNoLogLine) {
  fs::create_directories(temp_dir());
  const std::string name = "vedur_avatar_" + fnv1a64("k") + ".png";
  fs::create_directories(temp_dir() / name);  // a folder where the file should go
  test::LogCapture logs;
  ToastArgs a = args("t", "b");
  a.icon_data = "data:image/png;base64,AAAA";
  a.icon_key = "k";
  post(a);
  ASSERT_EQ(centre_->toasts().size(), 1u);
  EXPECT_FALSE(centre_->toasts()[0].image);
  EXPECT_TRUE(logs.messages_at(Level::Error).empty());
  EXPECT_TRUE(logs.messages_at(Level::Warn).empty());
}

TEST_F(ToastFlow, TheTemporaryFolderIsNeverASharedOrPlantedOne) {
  char16_t buf[512];
  const uint32_t n = os::win::GetTempPathW(512, buf);
  ASSERT_GT(n, 0u);
  EXPECT_EQ(std::u16string(buf, n), core::utf8_to_utf16_lossy(temp_dir().string() + "/"));
  EXPECT_EQ(os::win::GetTempPathW(3, buf), n + 1) << "too small: the size needed";
  // A link planted where the folder goes is refused.
  fs::remove_all(temp_dir());
  fs::create_directories(root_ / "elsewhere");
  fs::create_directory_symlink(root_ / "elsewhere", temp_dir());
  EXPECT_EQ(os::win::GetTempPathW(512, buf), 0u);
  fs::remove(temp_dir());
  // A folder open to others is refused too.
  fs::create_directories(temp_dir());
  fs::permissions(temp_dir(), fs::perms::all);
  EXPECT_EQ(os::win::GetTempPathW(512, buf), 0u);
}

TEST_F(ToastFlow, NotificationsSwitchedOffShowNothingAndWarnWithTheNumber) {
  ASSERT_TRUE(centre_->set_setting(std::string(kAumidUtf8), nt::NotificationSetting::DisabledByGroupPolicy));
  test::LogCapture logs;
  post(args("t", "b"));
  EXPECT_TRUE(centre_->toasts().empty());
  EXPECT_EQ(logs.messages_at(Level::Warn),
            std::vector<std::string>{"Notifications: suppressed by Windows (setting=3) — check Settings → System → "
                                     "Notifications → Vedur"});
}

TEST_F(ToastFlow, AnUnreadableSettingStillShows) {
  os::sim::FaultPlan::global().add({"ToastNotifier.Setting", os::sim::FaultKind::Fail, 0x80070005, "Access is denied."});
  test::LogCapture logs;
  post(args("t", "b"));
  EXPECT_EQ(centre_->toasts().size(), 1u);
  EXPECT_EQ(logs.messages_at(Level::Warn),
            std::vector<std::string>{
                "Notifications: Setting() unreadable (Access is denied. (0x80070005)) — showing anyway to re-register"});
}

TEST_F(ToastFlow, EveryFailingCallEndsTheToastWithOneErrorLine) {
  struct Row {
    std::string call;
    os::sim::FaultKind kind;
    bool tagged_update;
  };
  using K = os::sim::FaultKind;
  const Row rows[] = {
      {"CreateToastNotifierWithId", K::Fail, false}, {"CreateToastNotifierWithId", K::Empty, false},
      {"NotificationData", K::Fail, false},          {"NotificationData.Insert", K::Fail, false},
      {"NotificationData.SequenceNumber", K::Fail, false},
      {"XmlDocument", K::Fail, false},               {"XmlDocument.LoadXml", K::Fail, false},
      {"ToastNotification", K::Fail, false},         {"ToastNotification", K::Empty, false},
      {"ToastNotification.Data", K::Fail, false},    {"ToastNotification.Tag", K::Fail, false},
      {"ToastNotification.Group", K::Fail, false},   {"ToastNotification.SuppressPopup", K::Fail, false},
      {"ToastNotifier.UpdateWithTagAndGroup", K::Fail, true},
      {"ToastNotifier.Show", K::Fail, false},
  };
  for (auto& r : rows) {
    centre_->reset();
    if (r.tagged_update) post(args("live", "b", "t"));
    os::sim::FaultPlan::global().reset();
    os::sim::FaultPlan::global().add({r.call, r.kind, 0x8007000E, ""});
    test::LogCapture logs;
    post(args("new", "b", "t", true));
    os::sim::FaultPlan::global().reset();
    const auto errors = logs.messages_at(Level::Error);
    ASSERT_EQ(errors.size(), 1u) << r.call;
    EXPECT_EQ(errors[0].rfind("Toast notification failed: ", 0), 0u) << errors[0];
    if (r.kind == K::Fail) {
      EXPECT_NE(errors[0].find("0x8007000E"), std::string::npos) << errors[0];
    }
    const auto toasts = centre_->toasts();
    EXPECT_EQ(toasts.size(), r.tagged_update ? 1u : 0u) << r.call;
    if (!toasts.empty()) {
      EXPECT_EQ(toasts[0].title, "live") << r.call;
    }
  }
}

TEST_F(ToastFlow, AnUpdateThatDoesNotSucceedPostsANewToastInstead) {
  post(args("live", "b", "t"));
  os::sim::FaultPlan::global().add({"ToastNotifier.UpdateWithTagAndGroup", os::sim::FaultKind::Empty, 0, ""});
  post(args("new", "b2", "t", true));
  auto toasts = centre_->toasts();
  ASSERT_EQ(toasts.size(), 1u) << "the same tag replaces the toast";
  EXPECT_EQ(toasts[0].title, "new");
  EXPECT_FALSE(toasts[0].popup);
}

TEST_F(ToastFlow, AFailedHistoryRemovalIsADebugLine) {
  post(args("t", "b", "x"));
  for (const char* call : {"ToastNotificationManager.History", "ToastNotificationHistory.RemoveGroupedTagWithId"}) {
    os::sim::FaultPlan::global().reset();
    os::sim::FaultPlan::global().add({call, os::sim::FaultKind::Fail, 0x80004005, ""});
    test::LogCapture logs;
    clear_toast("x");
    settle();
    const auto debug = logs.messages_at(Level::Debug);
    ASSERT_EQ(debug.size(), 1u) << call;
    EXPECT_EQ(debug[0].rfind("Notifications: history remove: ", 0), 0u) << debug[0];
    EXPECT_EQ(centre_->toasts().size(), 1u) << call;
  }
}

TEST_F(ToastFlow, AToastThreadThatCannotStartIsLogged) {
  core::set_thread_start_fault([](std::string_view) { return EAGAIN; });
  test::LogCapture logs;
  post_toast(args("t", "b"));
  clear_toast("t");
  core::set_thread_start_fault(nullptr);
  settle();
  EXPECT_TRUE(centre_->toasts().empty());
  EXPECT_EQ(logs.matching("Toast notification failed").size(), 1u);
  EXPECT_EQ(logs.matching("history remove").size(), 1u);
}

TEST(ToastDocuments, TheParserIsStrict) {
  struct Row {
    std::u16string xml;
    nt::HResult load;
    nt::HResult toast;
  };
  const nt::HResult ok = os::com::kOk;
  const Row rows[] = {
      {u"<toast><visual><binding><text>a</text></binding></visual></toast>", ok, ok},
      {u"<toast><visual><binding><text>a</text></binding></visual>", nt::kXmlParseError, ok},
      {u"<toast launch=\"a&b\"/>", nt::kXmlParseError, ok},
      {u"<!DOCTYPE toast [<!ENTITY x \"y\">]><toast><visual><binding><text>&x;</text></binding></visual></toast>",
       nt::kXmlParseError, ok},
      {u"<toast/><toast/>", nt::kXmlParseError, ok},
      {u"<tile><visual><binding><text>a</text></binding></visual></tile>", ok, nt::kInvalidToast},
      {u"<toast><visual><binding/></visual></toast>", ok, nt::kInvalidToast},
      {u"<toast activationType=\"sideways\"><visual><binding><text>a</text></binding></visual></toast>", ok,
       nt::kInvalidToast},
  };
  for (auto& r : rows) {
    nt::XmlDocument doc;
    ASSERT_EQ(doc.load_xml(r.xml), r.load) << core::utf16_to_utf8_lossy(r.xml);
    if (r.load != ok) continue;
    std::shared_ptr<nt::ToastNotification> toast;
    EXPECT_EQ(nt::create_toast_notification(doc, &toast), r.toast) << core::utf16_to_utf8_lossy(r.xml);
  }
}

// Toasts posted far faster than the desktop shows them: one thread does the platform work in
// order, what waits is bounded (one past the bound is dropped with an error line), and once the
// desktop has caught up the thread has ended. And what toasts leave behind (avatar files, toasts
// held by the action centre) stays bounded.
TEST_F(ToastFlow, ToastsFasterThanTheDesktopUseOneThreadAndWaitBoundedly) {
  test::LogCapture logs;
  const size_t threads_before = test::threads_at_rest();
  // The desktop takes no toast until the test lets it.
  os::sim::FaultPlan::global().add(os::sim::Fault{"ToastNotifier.Show", os::sim::FaultKind::Hang});
  constexpr size_t kPosted = 300;
  // A toast is refused in its post (with its error line) or taken. Which ones are taken depends on
  // when the thread took the first toast off the queue: a slow start leaves a later toast room.
  std::vector<size_t> taken_ids;
  for (size_t i = 0; i < kPosted; ++i) {
    const size_t refused_before = logs.matching("toasts (").size();
    post_toast(args("toast " + std::to_string(i), "body", "toast " + std::to_string(i)));
    if (logs.matching("toasts (").size() == refused_before) taken_ids.push_back(i);
  }
  // The thread that took the first toast is held at the desktop now.
  ASSERT_TRUE(test::eventually([] { return os::sim::FaultPlan::global().calls("ToastNotifier.Show") >= 1; }));
  EXPECT_EQ(core::running_threads() - threads_before, 1u) << "toast threads alive at once";
  const size_t dropped = logs.matching("toasts (").size();
  const size_t taken = kPosted - dropped;
  ASSERT_EQ(taken_ids.size(), taken);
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
  for (size_t k = 0; k < held.size(); ++k) {
    EXPECT_EQ(held[k].title, "toast " + std::to_string(taken_ids[taken - held.size() + k]));
  }
  EXPECT_TRUE(test::eventually([&] { return core::running_threads() == threads_before; }))
      << "the toast thread ends once nothing waits";
  EXPECT_EQ(toast_threads_running(), 0u);
}

TEST_F(ToastFlow, AvatarFilesAndHeldToastsStayBoundedWhateverThePageSends) {
  // 100 toasts, each with a picture under a key of its own.
  const std::string picture = "data:image/png;base64,iVBORw0KGgo=";
  for (int i = 0; i < 100; ++i) {
    ToastArgs a = args("toast " + std::to_string(i), "body", "toast " + std::to_string(i));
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
  ToastArgs big = args("big picture", "body", "big picture");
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
