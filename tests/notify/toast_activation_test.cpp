// The notification identity in the simulated registry, the activator's class object and its
// objects (interfaces, counts, Activate), and a click travelling from the action centre
// through the registry's CustomActivator to the hooks, concurrently too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/text.h"
#include "notify/identity.h"
#include "notify/toast.h"
#include "os/notify/action_centre.h"
#include "os/notify/activation.h"
#include "os/notify/toasts.h"
#include "os/sim/fault_plan.h"
#include "os/sim/world.h"
#include "os/win/registry.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace vedur::notify {
namespace {

namespace fs = std::filesystem;
namespace com = os::com;
namespace nt = os::notify;
using core::log::Level;

// What the hooks saw.
struct ClickLog {
  std::mutex mutex;
  std::vector<std::string> calls;  // "show" or "url:{url}", in order
  void add(std::string s) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

ActivationTarget recording_target(const std::shared_ptr<ClickLog>& log) {
  auto hooks = std::make_shared<ActivationHooks>();
  hooks->show_main_window = [log](const os::shell::AppHandle&) { log->add("show"); };
  hooks->emit_launch_url = [log](const os::shell::AppHandle&, std::string url) { log->add("url:" + url); };
  return ActivationTarget{os::shell::AppHandle(), hooks};
}

// A registry value of the simulated machine as UTF-16 text (with its bytes' size).
std::optional<std::pair<std::u16string, size_t>> toast_reg_text(std::u16string key, std::u16string name) {
  for (auto& k : os::sim::World::global().registry()) {
    if (core::ascii_lower(core::utf16_to_utf8_lossy(k.path)) !=
        core::ascii_lower(core::utf16_to_utf8_lossy(u"HKEY_CURRENT_USER\\" + key))) {
      continue;
    }
    for (auto& v : k.values) {
      if (v.name != name) continue;
      EXPECT_EQ(v.type, os::win::kRegSz);
      std::u16string units;
      for (size_t i = 0; i + 1 < v.data.size(); i += 2) units.push_back(char16_t(v.data[i] | (v.data[i + 1] << 8)));
      if (!units.empty() && units.back() == 0) units.pop_back();
      return std::pair{units, v.data.size()};
    }
  }
  return std::nullopt;
}

class ToastIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vedur_toast_identity_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
    fs::permissions(root_, fs::perms::owner_all);
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) saved_ = old;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    os::sim::World::global().load({});
    os::sim::FaultPlan::global().reset();
  }
  void TearDown() override {
    os::sim::FaultPlan::global().reset();
    if (saved_) ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root_);
  }
  // Runs the identity registration and waits until its activator thread has failed to enter
  // the apartment, as the tests make it (so nothing stays registered for the whole program),
  // and has said so in `logs`.
  void register_identity(const std::shared_ptr<ClickLog>& log, const test::LogCapture& logs) {
    os::sim::FaultPlan::global().add({"CoInitializeEx", os::sim::FaultKind::Fail, 0x80004005, ""});
    register_notification_identity(std::make_shared<ActivatorLease>(recording_target(log)));
    ASSERT_TRUE(test::eventually([&] { return !logs.matching("CoInitializeEx failed").empty(); }));
  }
  fs::path icon() const { return root_ / "vedur-temp" / std::string(kIconFileName); }

  fs::path root_;
  std::optional<std::string> saved_;
};

TEST_F(ToastIdentity, TheRegistryDescribesTheIdentityAndItsActivator) {
  // The activator thread must not register here (it would stay for the whole program).
  os::sim::FaultPlan::global().add({"CoInitializeEx", os::sim::FaultKind::Fail, 0x80004005, ""});
  test::LogCapture logs;
  register_identity(std::make_shared<ClickLog>(), logs);
  const std::u16string key = u"SOFTWARE\\Classes\\AppUserModelId\\" + std::u16string(kAumid);
  auto name = toast_reg_text(key, u"DisplayName");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->first, u"Vedur");
  EXPECT_EQ(name->second, 12u) << "five characters and the NUL, two bytes each";
  auto activator = toast_reg_text(key, u"CustomActivator");
  ASSERT_TRUE(activator);
  EXPECT_EQ(activator->first, activator_clsid_text());
  EXPECT_EQ(activator->first.size(), 38u);
  auto parsed = nt::parse_guid(activator->first);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(*parsed == kActivatorClsid);
  auto icon_uri = toast_reg_text(key, u"IconUri");
  ASSERT_TRUE(icon_uri);
  EXPECT_EQ(icon_uri->first, core::utf8_to_utf16_lossy(icon().string()));
  auto server = toast_reg_text(u"SOFTWARE\\Classes\\CLSID\\" + activator_clsid_text() + u"\\LocalServer32", u"");
  ASSERT_TRUE(server);
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe);
  ASSERT_GT(n, 0);
  EXPECT_EQ(server->first, u"\"" + core::utf8_to_utf16_lossy(std::string(exe, size_t(n))) + u"\"");
  EXPECT_EQ(os::win::open_registry_keys(), 0u) << "every key closed";
  EXPECT_EQ(nt::current_process_app_id(), std::u16string(kAumid));

  // The icon: a 128 x 128 RGBA PNG.
  std::ifstream in(icon(), std::ios::binary);
  std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(png.size(), 33u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  auto be32 = [&](size_t at) {
    return uint32_t(uint8_t(png[at])) << 24 | uint32_t(uint8_t(png[at + 1])) << 16 |
           uint32_t(uint8_t(png[at + 2])) << 8 | uint8_t(png[at + 3]);
  };
  EXPECT_EQ(be32(16), 128u);
  EXPECT_EQ(be32(20), 128u);
  EXPECT_EQ(png[24], 8) << "8 bits a channel";
  EXPECT_EQ(png[25], 6) << "RGBA";

  for (auto* text : {"Notifications: AUMID registry key created/opened", "Notifications: set registry DisplayName → status WIN32_ERROR(0)"}) {
    EXPECT_EQ(logs.matching(text).size(), 1u) << text;
  }
  // The activator thread ends on its own after the failed CoInitializeEx.
  EXPECT_EQ(logs.messages_at(Level::Warn),
            std::vector<std::string>{"Notifications: CoInitializeEx failed — toasts stay on protocol activation"});
  EXPECT_FALSE(activator_registered().load());
}

TEST_F(ToastIdentity, EveryFailureRowLogsAndTheNextStepRuns) {
  using K = os::sim::FaultKind;
  struct Row {
    std::string name;
    std::vector<os::sim::Fault> faults;
    bool icon_left;  // an icon file from an earlier run
    std::vector<std::string> logged;  // at warn or error, in order
    bool display_name, icon_uri, custom_activator, local_server;
  };
  const os::sim::Fault no_apartment{"CoInitializeEx", K::Fail, 0x80004005, ""};
  const std::string com_fail = "Notifications: CoInitializeEx failed — toasts stay on protocol activation";
  const Row rows[] = {
      {"temporary folder unavailable, old icon gone", {{"GetTempPathW", K::Fail, 5, ""}, no_apartment}, false,
       {"Notifications: failed to write icon to temp: the temporary folder is unavailable", com_fail}, true, false,
       true, true},
      {"explicit identity refused", {{"SetCurrentProcessExplicitAppUserModelID", K::Fail, 0x80070057, "The parameter is incorrect."}, no_apartment},
       false, {"Notifications: SetCurrentProcessExplicitAppUserModelID failed: The parameter is incorrect. (0x80070057)", com_fail},
       true, true, true, true},
      {"AUMID key refused", {{"RegCreateKeyExW", K::Fail, 5, "", 1}, no_apartment}, false,
       {"Notifications: RegCreateKeyExW failed: WIN32_ERROR(5)", com_fail}, false, false, false, false},
      {"one value refused", {{"RegSetValueExW", K::Fail, 5, "", 1}, no_apartment}, false, {com_fail}, false, true,
       true, true},
      {"executable path unknown", {{"GetModuleFileNameW", K::Fail, 2, ""}, no_apartment}, false,
       {"Notifications: current_exe unavailable (HRESULT(0x00000002)) — "
        "LocalServer32 not written",
        com_fail},
       true, true, true, false},
      {"LocalServer32 key refused", {{"RegCreateKeyExW", K::Fail, 5, "", 2}, no_apartment}, false,
       {"Notifications: LocalServer32 RegCreateKeyExW failed: WIN32_ERROR(5)", com_fail}, true, true, true, false},
  };
  const std::u16string key = u"SOFTWARE\\Classes\\AppUserModelId\\" + std::u16string(kAumid);
  const std::u16string server = u"SOFTWARE\\Classes\\CLSID\\" + activator_clsid_text() + u"\\LocalServer32";
  for (auto& r : rows) {
    os::sim::World::global().load({});
    os::sim::FaultPlan::global().reset();
    fs::remove_all(root_ / "vedur-temp");
    for (auto& f : r.faults) os::sim::FaultPlan::global().add(f);
    test::LogCapture logs(Level::Info);
    register_identity(std::make_shared<ClickLog>(), logs);
    std::vector<std::string> seen;
    for (auto& l : logs.lines()) {
      if (l.level == Level::Warn || l.level == Level::Error) seen.push_back(l.message);
    }
    EXPECT_EQ(seen, r.logged) << r.name;
    EXPECT_EQ(toast_reg_text(key, u"DisplayName").has_value(), r.display_name) << r.name;
    EXPECT_EQ(toast_reg_text(key, u"IconUri").has_value(), r.icon_uri) << r.name;
    EXPECT_EQ(toast_reg_text(key, u"CustomActivator").has_value(), r.custom_activator) << r.name;
    EXPECT_EQ(toast_reg_text(server, u"").has_value(), r.local_server) << r.name;
    if (r.name == "one value refused") {
      EXPECT_EQ(logs.matching("Notifications: set registry DisplayName → status WIN32_ERROR(5)").size(), 1u);
    }
    EXPECT_EQ(os::win::open_registry_keys(), 0u) << r.name;
  }
}

// When the icon cannot be written, the icon file an earlier start wrote still gives "IconUri";
// whatever else stands at the icon's name (the write leaves it alone and says what) gives none:
// the notifications are never pointed at a file the program did not write.
TEST_F(ToastIdentity, AnIconUriNamesOnlyAnIconFileTheProgramWrote) {
  struct Row {
    const char* name;
    std::function<void(const fs::path& icon)> plant;
    std::vector<os::sim::Fault> faults;
    std::string said;  // the warning's text after "failed to write icon to temp: "
    bool icon_uri;
    std::function<bool(const fs::path& icon)> left;
  };
  const fs::path notes = root_ / "notes.txt";
  const Row rows[] = {
      {"an icon an earlier start wrote, which cannot be written over",
       [](const fs::path& icon) { std::ofstream(icon) << "an older icon"; },
       {{"ReplaceFileW", os::sim::FaultKind::Fail, EACCES, ""}},
       "write " + icon().string() + ": Permission denied",
       true,
       [](const fs::path& icon) { return test::slurp(icon) == "an older icon"; }},
      {"a link to a file of the user's",
       [&](const fs::path& icon) { fs::create_symlink(notes, icon); },
       {},
       icon().string() + " is a link to " + notes.string() + ", not a regular file; it is left as it is",
       false,
       [&](const fs::path& icon) { return fs::is_symlink(fs::symlink_status(icon)) && test::slurp(notes) == "notes"; }},
      {"a folder",
       [](const fs::path& icon) { fs::create_directories(icon / "inside"); },
       {},
       icon().string() + " is a folder, not a regular file; it is left as it is",
       false,
       [](const fs::path& icon) { return fs::is_directory(icon / "inside"); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    os::sim::World::global().load({});
    os::sim::FaultPlan::global().reset();
    fs::remove_all(root_ / "vedur-temp");
    fs::create_directories(root_ / "vedur-temp");
    fs::permissions(root_ / "vedur-temp", fs::perms::owner_all);
    std::ofstream(notes) << "notes";
    r.plant(icon());
    for (const auto& f : r.faults) os::sim::FaultPlan::global().add(f);
    test::LogCapture logs;
    register_identity(std::make_shared<ClickLog>(), logs);
    EXPECT_EQ(logs.matching("Notifications: failed to write icon to temp: ").size(), 1u);
    EXPECT_EQ(logs.matching("Notifications: failed to write icon to temp: " + r.said).size(), 1u);
    const std::u16string key = u"SOFTWARE\\Classes\\AppUserModelId\\" + std::u16string(kAumid);
    EXPECT_EQ(toast_reg_text(key, u"IconUri").has_value(), r.icon_uri);
    EXPECT_EQ(logs.matching("Notifications: IconUri set to " + icon().string()).size(), r.icon_uri ? 1u : 0u);
    EXPECT_TRUE(toast_reg_text(key, u"DisplayName"));
    EXPECT_TRUE(r.left(icon()));
  }
}

// ----- the objects -------------------------------------------------------------------------

struct ForeignFace {
  static constexpr com::Guid kIid{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
};

TEST(ToastActivatorObjects, CreateInstanceByInterface) {
  ASSERT_GE(com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded), 0);
  const size_t before = live_activation_objects();
  auto log = std::make_shared<ClickLog>();
  com::ClassFactoryObject* factory = new_toast_activator_factory(recording_target(log));
  struct Row {
    std::string name;
    bool outer;
    com::Guid iid;
    com::HResult hr;
  };
  com::Unknown* outer_object = factory;
  const Row rows[] = {
      {"IUnknown", false, com::Unknown::kIid, com::kOk},
      {"IInspectable", false, com::Inspectable::kIid, com::kOk},
      {"activation callback", false, nt::NotificationActivationCallback::kIid, com::kOk},
      {"IAgileObject", false, com::AgileObject::kIid, com::kOk},
      {"IMarshal", false, com::Marshal::kIid, com::kOk},
      {"IWeakReferenceSource", false, com::WeakReferenceSource::kIid, com::kOk},
      {"class factory (not an activator's)", false, com::ClassFactoryObject::kIid, com::kNoInterface},
      {"unrelated", false, ForeignFace::kIid, com::kNoInterface},
      {"aggregation", true, com::Unknown::kIid, com::kClassNoAggregation},
  };
  for (auto& r : rows) {
    void* out = reinterpret_cast<void*>(0x1);
    const com::HResult hr = factory->create_instance(r.outer ? outer_object : nullptr, r.iid, &out);
    EXPECT_EQ(hr, r.hr) << r.name;
    if (com::bad(hr)) {
      if (!r.outer) {
        EXPECT_EQ(out, nullptr) << r.name;
      }
      EXPECT_EQ(live_activation_objects(), before + 1) << r.name << ": nothing left behind";
      continue;
    }
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(live_activation_objects(), before + 2) << r.name;
    auto* unk = static_cast<com::Unknown*>(out);
    // The caller holds the only reference: one more and one less leave one, the last frees it.
    EXPECT_EQ(unk->add_ref(), 2u) << r.name;
    EXPECT_EQ(unk->release(), 1u) << r.name;
    EXPECT_EQ(unk->release(), 0u) << r.name;
    EXPECT_EQ(live_activation_objects(), before + 1) << r.name;
  }
  EXPECT_EQ(factory->lock_server(true), com::kOk);
  EXPECT_EQ(factory->lock_server(false), com::kOk);
  EXPECT_EQ(factory->release(), 0u);
  EXPECT_EQ(live_activation_objects(), before);
  EXPECT_TRUE(log->take().empty());
  com::co_uninitialize();
}

TEST(ToastActivatorObjects, IdentityQueriesAndOneCountThroughEveryFace) {
  const size_t before = live_activation_objects();
  const size_t com_before = com::live_objects();
  com::ClassFactoryObject* factory = new_toast_activator_factory(recording_target(std::make_shared<ClickLog>()));
  EXPECT_EQ(factory->query_interface(com::Unknown::kIid, nullptr), com::kPointer);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(factory->query_interface(com::Unknown::kIid, &a), com::kOk);
  ASSERT_EQ(factory->query_interface(com::Inspectable::kIid, &b), com::kOk);
  EXPECT_EQ(a, b) << "IUnknown and IInspectable are the identity";
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(factory->query_interface(ForeignFace::kIid, &none), com::kNoInterface);
  EXPECT_EQ(none, nullptr);
  auto* insp = static_cast<com::Inspectable*>(b);
  std::vector<com::Guid> iids{com::Unknown::kIid};
  EXPECT_EQ(insp->get_iids(&iids), com::kOk);
  EXPECT_TRUE(iids.empty());
  std::u16string name = u"x";
  EXPECT_EQ(insp->get_runtime_class_name(&name), com::kOk);
  EXPECT_TRUE(name.empty());
  com::TrustLevel level = com::TrustLevel::Full;
  EXPECT_EQ(insp->get_trust_level(&level), com::kOk);
  EXPECT_EQ(level, com::TrustLevel::Base);
  EXPECT_EQ(insp->get_iids(nullptr), com::kPointer);
  EXPECT_EQ(insp->get_runtime_class_name(nullptr), com::kPointer);
  EXPECT_EQ(insp->get_trust_level(nullptr), com::kPointer);
  // The marshaler passes the same pointer along; the weak reference resolves while alive.
  com::Ptr<com::Marshal> marshal;
  ASSERT_EQ(factory->query_interface(com::Marshal::kIid, marshal.put_void()), com::kOk);
  com::Ptr<com::WeakReferenceSource> source;
  ASSERT_EQ(factory->query_interface(com::WeakReferenceSource::kIid, source.put_void()), com::kOk);
  com::Ptr<com::WeakReference> weak;
  ASSERT_EQ(source->get_weak_reference(weak.put()), com::kOk);
  source.reset();
  marshal.reset();
  static_cast<com::Unknown*>(a)->release();
  insp->release();
  {
    com::Ptr<com::ClassFactoryObject> again;
    ASSERT_EQ(weak->resolve(com::ClassFactoryObject::kIid, again.put_void()), com::kOk);
    EXPECT_TRUE(again) << "alive while the first reference is held";
  }
  EXPECT_EQ(factory->release(), 0u) << "one count through every face";
  EXPECT_EQ(live_activation_objects(), before);
  com::Ptr<com::ClassFactoryObject> gone;
  EXPECT_EQ(weak->resolve(com::ClassFactoryObject::kIid, gone.put_void()), com::kOk);
  EXPECT_FALSE(gone) << "the weak reference outlives the object and resolves to nothing";
  weak.reset();
  EXPECT_EQ(com::live_objects(), com_before);
}

TEST(ToastActivatorObjects, ActivateShowsTheWindowAndPassesOnlyOurLinks) {
  struct Row {
    std::string name;
    std::optional<std::u16string> args;
    std::vector<std::string> calls;
  };
  const std::u16string unpaired = u"vedur://x" + std::u16string(1, char16_t(0xD800)) + u"y";
  const Row rows[] = {
      {"a link with context", u"vedur://notification?context=abc",
       {"show", "url:vedur://notification?context=abc"}},
      {"the bare prefix", u"vedur://", {"show", "url:vedur://"}},
      {"non-ASCII kept", u"vedur://n?c=\u00e9\U0001F600", {"show", "url:vedur://n?c=\xC3\xA9\xF0\x9F\x98\x80"}},
      {"null arguments", std::nullopt, {"show"}},
      {"empty", u"", {"show"}},
      {"seven bytes", u"vedur:/", {"show"}},
      {"upper case", u"VEDUR://notification", {"show"}},
      {"another scheme", u"https://example", {"show"}},
      {"an unpaired surrogate", unpaired, {"show"}},
      {"a lone low surrogate", u"vedur://" + std::u16string(1, char16_t(0xDC00)), {"show"}},
  };
  auto log = std::make_shared<ClickLog>();
  com::ClassFactoryObject* factory = new_toast_activator_factory(recording_target(log));
  for (auto& r : rows) {
    com::Ptr<nt::NotificationActivationCallback> activator;
    ASSERT_EQ(factory->create_instance(nullptr, nt::NotificationActivationCallback::kIid, activator.put_void()),
              com::kOk);
    test::LogCapture logs;
    const int dummy = 7;
    EXPECT_EQ(activator->activate(u"someone.else", r.args ? r.args->c_str() : nullptr, &dummy, 1), com::kOk);
    EXPECT_EQ(log->take(), r.calls) << r.name;
    EXPECT_EQ(logs.messages("app_lib::notify::notifications"),
              std::vector<std::string>{"Notifications: COM activation received"})
        << r.name;
  }
  factory->release();
}

// ----- a click through the desktop ---------------------------------------------------------

TEST(ToastClicks, ForegroundClicksFindTheActivatorThroughTheRegistryConcurrently) {
  os::sim::World::global().load({});
  os::sim::FaultPlan::global().reset();
  auto centre = nt::ActionCentre::global();
  centre->reset();
  nt::set_toast_backend(centre);
  const std::string app = std::string(kAumidUtf8);
  nt::ShownToast toast;
  toast.app_id = app;
  toast.activation_type = "foreground";

  // No CustomActivator yet: the click reaches nobody.
  toast.launch = "vedur://notification?context=0";
  centre->show(toast);
  EXPECT_FALSE(centre->click(centre->toasts().back().id));
  EXPECT_TRUE(centre->toasts().empty()) << "a clicked toast leaves, whatever its application does";

  // The registry names the class; its object is registered on a thread of its own.
  os::sim::World::global().set_registry_value(
      u"HKEY_CURRENT_USER\\" + nt::app_id_key(kAumid), u"CustomActivator",
      os::sim::RegistryValue{u"", os::win::kRegSz, [] {
        std::vector<uint8_t> b;
        for (char16_t c : activator_clsid_text() + u'\0') {
          b.push_back(uint8_t(c & 0xFF));
          b.push_back(uint8_t(c >> 8));
        }
        return b;
      }()});
  auto log = std::make_shared<ClickLog>();
  const size_t before = live_activation_objects();
  ASSERT_GE(com::co_initialize_ex(nullptr, com::Concurrency::Multithreaded), 0);
  com::ClassFactoryObject* factory = new_toast_activator_factory(recording_target(log));
  uint32_t cookie = 0;
  ASSERT_EQ(com::co_register_class_object(kActivatorClsid, factory, com::kClsctxLocalServer, com::kRegclsMultipleUse,
                                          &cookie),
            com::kOk);
  uint32_t second = 0;
  EXPECT_EQ(com::co_register_class_object(kActivatorClsid, factory, com::kClsctxLocalServer, com::kRegclsMultipleUse,
                                          &second),
            com::kClassAlreadyRegistered);
  factory->release();  // the registration holds it now
  struct Revoke {
    uint32_t cookie;
    ~Revoke() {
      if (cookie) (void)com::co_revoke_class_object(cookie);
    }
  } revoke{cookie};

  // As many as the action centre holds of one application.
  constexpr int kClicks = static_cast<int>(nt::kActionCentreToastsPerApp);
  for (int i = 0; i < kClicks; ++i) {
    toast.launch = "vedur://notification?context=" + std::to_string(i);
    centre->show(toast);
  }
  std::vector<uint64_t> ids;
  for (auto& t : centre->toasts()) ids.push_back(t.id);
  ASSERT_EQ(ids.size(), size_t(kClicks));
  std::atomic<int> delivered{0};
  std::vector<std::thread> users;
  for (size_t i = 0; i < ids.size(); ++i) {
    users.emplace_back([&, id = ids[i]] {
      if (centre->click(id)) ++delivered;
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(delivered.load(), kClicks);
  EXPECT_TRUE(centre->toasts().empty()) << "clicked toasts leave the action centre";
  auto calls = log->take();
  // Clicks run at once: each shows the window before it hands on its link, in any interleaving.
  ASSERT_EQ(calls.size(), size_t(2 * kClicks));
  std::vector<bool> seen(kClicks, false);
  int shows = 0;
  const std::string prefix = "url:vedur://notification?context=";
  for (auto& c : calls) {
    if (c == "show") {
      ++shows;
      continue;
    }
    ASSERT_EQ(c.rfind(prefix, 0), 0u) << c;
    seen[std::stoi(c.substr(prefix.size()))] = true;
  }
  EXPECT_EQ(shows, kClicks);
  for (int i = 0; i < kClicks; ++i) EXPECT_TRUE(seen[i]) << i;
  EXPECT_FALSE(centre->click(ids[0])) << "a toast is clicked once";

  EXPECT_EQ(live_activation_objects(), before + 1) << "only the class object is left";
  EXPECT_EQ(com::co_revoke_class_object(cookie), com::kOk);
  revoke.cookie = 0;
  EXPECT_EQ(live_activation_objects(), before);
  com::co_uninitialize();
  centre->reset();
}

TEST(ToastClicks, ProtocolClicksOpenTheLaunchUrlWithItsHandler) {
  auto centre = nt::ActionCentre::global();
  centre->reset();
  std::vector<std::string> opened;
  nt::set_protocol_launcher([&](const std::string& url) {
    opened.push_back(url);
    return Ok();
  });
  nt::ShownToast toast;
  toast.app_id = std::string(kAumidUtf8);
  toast.activation_type = "protocol";
  toast.launch = "vedur://notification?context=a%26b";
  centre->show(toast);
  EXPECT_TRUE(centre->click(centre->toasts().back().id));
  EXPECT_EQ(opened, std::vector<std::string>{"vedur://notification?context=a%26b"});
  nt::set_protocol_launcher(nullptr);
}

TEST(ToastClicks, TheActivatorThreadRegistersAndToastsTurnForeground) {
  // The real thread body: registers, sets the flag, parks until told to stop.
  os::sim::FaultPlan::global().reset();
  auto log = std::make_shared<ClickLog>();
  auto stop = core::make_stop_flag();
  activator_registered().store(false);
  test::LogCapture logs;
  auto t = core::Thread::spawn(
      "", [log, stop] { register_toast_activator(std::make_shared<ActivatorLease>(recording_target(log)), stop); });
  ASSERT_TRUE(t);
  const std::string registered = "Notifications: COM activator registered — toast clicks land in-process";
  // The flag is set first, then the line is logged.
  EXPECT_TRUE(test::eventually([&] { return activator_registered().load() && !logs.matching(registered).empty(); }));
  EXPECT_TRUE(activator_registered().load());
  EXPECT_EQ(logs.matching(registered).size(), 1u);
  EXPECT_TRUE(core::stop_requested(stop) == false);
  EXPECT_FALSE(t->finished()) << "parked";
  core::request_stop(stop);
  EXPECT_TRUE(t->join());
  // A second registration of the same class fails and releases its factory.
  const size_t before = live_activation_objects();
  os::sim::FaultPlan::global().add({"CoRegisterClassObject", os::sim::FaultKind::Fail, 0x80004005, "Unspecified error"});
  test::LogCapture logs2;
  register_toast_activator(std::make_shared<ActivatorLease>(recording_target(log)), stop);
  EXPECT_EQ(logs2.messages_at(Level::Warn),
            std::vector<std::string>{"Notifications: CoRegisterClassObject failed (Unspecified error (0x80004005)) — "
                                     "toasts stay on protocol activation"});
  EXPECT_EQ(live_activation_objects(), before);
  os::sim::FaultPlan::global().reset();
  activator_registered().store(false);
}

// An application may end while its activator is still on its way (its start-up thread is slow
// on a loaded machine): the application is let go of at once, and that activator never
// registers. One that ends after its activator registered revokes it and is let go of too.
TEST(ToastClicks, AnApplicationThatEndsIsLetGoOfWhereverItsActivatorIs) {
  os::sim::FaultPlan::global().reset();
  activator_registered().store(false);
  const size_t before = live_activation_objects();
  auto log = std::make_shared<ClickLog>();
  auto stop = core::make_stop_flag();
  {
    auto target = recording_target(log);
    const std::weak_ptr<const ActivationHooks> held = target.hooks;
    auto lease = open_toast_activator_lease(std::move(target));
    release_toast_activator();
    EXPECT_TRUE(held.expired()) << "let go of at once";
    register_toast_activator(lease, stop);  // returns: it has nothing to answer for
    EXPECT_FALSE(activator_registered().load());
    EXPECT_EQ(live_activation_objects(), before);
  }
  {
    auto target = recording_target(log);
    const std::weak_ptr<const ActivationHooks> held = target.hooks;
    auto lease = open_toast_activator_lease(std::move(target));
    auto t = core::Thread::spawn("", [lease, stop] { register_toast_activator(lease, stop); });
    ASSERT_TRUE(t);
    ASSERT_TRUE(test::eventually([] { return activator_registered().load(); }));
    EXPECT_FALSE(held.expired()) << "held by the registered activator";
    release_toast_activator();
    EXPECT_TRUE(held.expired()) << "revoked when the application ended";
    EXPECT_TRUE(t->join());
    EXPECT_EQ(live_activation_objects(), before);
  }
  EXPECT_FALSE(core::stop_requested(stop)) << "the application's end alone ended the activator";
  activator_registered().store(false);
}

}  // namespace
}  // namespace vedur::notify
