#include "os/shell/plugins/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "os/shell/headless/backend.h"
#include "support/threads.h"
#include "support/wait.h"
#include "support/joined_thread.h"

using namespace vedur::os::shell::plugins;

TEST(HandoverFrame, ListsSurviveTheRoundTripAsTheyAre) {
  const std::vector<std::vector<std::string>> lists = {
      {},
      {"/home/u"},
      {"/home/u", "vedur.exe", "vedur://a|b", "", " spaced ", "x|y|z"},
      {"/", std::string("nul\0inside", 10), "\xFF\xFE not text"},
  };
  for (const auto& list : lists) {
    auto decoded = decode_handover(encode_handover(list));
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, list);
  }
}

TEST(HandoverFrame, MalformedFramesAreRefused) {
  std::string good = encode_handover({"/cwd", "vedur://x"});
  std::string too_many;
  for (uint32_t v = kMaxHandoverItems + 1, i = 0; i < 4; ++i) too_many.push_back(char((v >> (8 * i)) & 0xFF));
  struct Case {
    const char* name;
    std::string frame;
    const char* error;
  };
  const Case cases[] = {
      {"empty", "", "hand-over cut short"},
      {"count only", good.substr(0, 4), "hand-over cut short"},
      {"item cut", good.substr(0, good.size() - 1), "hand-over cut short"},
      {"trailing bytes", good + "x", "hand-over has trailing bytes"},
      {"too many items", too_many, "hand-over has too many items (4097)"},
      {"too large", std::string(kMaxHandoverBytes + 1, '\0'), "hand-over too large"},
  };
  for (const auto& c : cases) {
    auto r = decode_handover(c.frame);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vedur::os::shell::AppCore;
using vedur::os::shell::AppHandle;

// The headless event loop, counting what is queued on it.
class CountingLoop final : public vedur::os::shell::Backend {
 public:
  std::string_view name() const override { return "counting"; }
  vedur::Status start(AppCore& app) override { return inner_.start(app); }
  void shutdown(const vedur::os::shell::ExitDeadline& exit) override { inner_.shutdown(exit); }
  bool post(std::function<void()> fn) override {
    ++posts;
    return inner_.post(std::move(fn));
  }
  bool post_after(vedur::core::Duration d, std::function<void()> fn) override {
    return inner_.post_after(d, std::move(fn));
  }
  bool is_loop_thread() const override { return inner_.is_loop_thread(); }
  void run_loop() override { inner_.run_loop(); }
  void stop_loop() override { inner_.stop_loop(); }
  vedur::Result<std::shared_ptr<vedur::os::shell::Window>> create_window(
      const vedur::context::MainWindowSpec& spec) override {
    return inner_.create_window(spec);
  }
  std::shared_ptr<vedur::os::shell::Window> window(std::string_view label) override {
    return inner_.window(label);
  }
  std::vector<std::shared_ptr<vedur::os::shell::Window>> windows() override { return inner_.windows(); }
  void destroy_window(std::string_view label) override { inner_.destroy_window(label); }
  vedur::Status emit(std::string_view event, const std::string& payload) override {
    return inner_.emit(event, payload);
  }
  std::vector<vedur::os::shell::MonitorInfo> monitors() override { return inner_.monitors(); }
  void show_message_dialog(vedur::os::shell::MessageDialogSpec spec,
                           vedur::os::shell::MessageDialogDone done) override {
    inner_.show_message_dialog(std::move(spec), std::move(done));
  }
  void show_file_dialog(vedur::os::shell::FileDialogSpec spec,
                        vedur::os::shell::FileDialogDone done) override {
    inner_.show_file_dialog(std::move(spec), std::move(done));
  }
  std::atomic<int> posts{0};

 private:
  vedur::os::shell::headless::HeadlessBackend inner_{vedur::os::shell::BackendOptions{}};
};

// A private runtime folder for one test.
struct Runtime {
  Runtime() {
    root = fs::temp_directory_path() / fmt::format("vedur-si-{}-{}", ::getpid(), counter++);
    fs::remove_all(root);
    fs::create_directories(root);
    fs::permissions(root, fs::perms::owner_all, fs::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  }
  ~Runtime() {
    ::unsetenv("XDG_RUNTIME_DIR");
    fs::remove_all(root);
  }
  fs::path dir() const { return root / "com.vedur.test"; }
  std::string socket() const { return (dir() / "instance.sock").string(); }
  static inline int counter = 0;
  fs::path root;
};

// An application's inside with only the single-instance facility, set up on this thread, which
// is its event-loop thread.
struct Instance {
  explicit Instance(std::vector<std::string> args = {"vedur"}) {
    core = std::make_shared<AppCore>();
    core->self = core;
    core->process = {std::move(args), "/cwd"};
    core->paths = std::make_unique<vedur::os::shell::Paths>("com.vedur.test");
    auto loop_ptr = std::make_unique<CountingLoop>();
    loop = loop_ptr.get();
    core->backend = std::move(loop_ptr);
    core->plugins.push_back(std::make_unique<SingleInstancePlugin>(
        [this](const AppHandle&, const std::vector<std::string>& args, const std::string&) {
          taken.push_back(args.back());
          ++calls;
        }));
    outcome = core->plugins[0]->setup(*core);
  }
  bool wait_for_posts(int n) {
    return vedur::test::eventually([&] { return loop->posts >= n; });
  }
  std::shared_ptr<AppCore> core;
  CountingLoop* loop = nullptr;
  vedur::Result<std::optional<int>> outcome;
  std::vector<std::string> taken;
  std::atomic<int> calls{0};
};

// A peer that connects and sends a byte now and then until told to stop.
struct Dribbler {
  explicit Dribbler(const std::string& path) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    thread = std::thread([this] {
      const char header[4] = {static_cast<char>(0xE8), 0x03, 0, 0};
      (void)::send(fd, header, 4, MSG_NOSIGNAL);
      while (!done) {
        (void)::send(fd, "x", 1, MSG_NOSIGNAL);
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Dribbler() {
    done = true;
    thread.join();
    ::close(fd);
  }
  int fd;
  std::atomic<bool> done{false};
  std::thread thread;
};

}  // namespace

// The loop is busy (not running here) while a second launch hands over: the listener takes the
// arguments and acknowledges them at once, and the loop hands them to the callback once it
// comes back.
TEST(SingleInstance, HandOverIsAcknowledgedWhileTheLoopIsBusyAndTakenWhenItComesBack) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome) << (first.outcome ? "" : first.outcome.error());
  std::optional<HandOver> got;
  vedur::test::JoinedThread second([&] { got = hand_over(rt.socket(), {"/other", "vedur", "vedur://taken"}, vedur::test::kPatience); });
  second.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, HandOver::Delivered) << got->detail;
  EXPECT_EQ(first.calls.load(), 0) << "taken without the loop";
  first.core->handle().run_on_main_thread([&] { first.core->request_exit(0); });
  first.loop->run_loop();
  EXPECT_EQ(first.taken, std::vector<std::string>{"vedur://taken"});
}

// What waits for a busy loop is bounded: past as many hand-overs as may wait, or as many bytes,
// one more is answered busy (its launch tries again while its time lasts) and nothing of it is
// kept; once the loop has taken those waiting, a hand-over is taken again. A launch with more
// arguments than a hand-over holds fails at once and says so.
TEST(SingleInstance, HandOversWaitingForABusyLoopAreBoundedAndTheNextIsAnsweredBusy) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome) << (first.outcome ? "" : first.outcome.error());
  auto hand = [&](std::vector<std::string> items) {
    std::optional<HandOver> got;
    vedur::test::JoinedThread peer([&] { got = hand_over(rt.socket(), items, vedur::test::kPatience); });
    peer.join();
    return got.value_or(HandOver{HandOver::Failed, "no outcome"});
  };
  const std::string busy_text = "the running instance is busy: the arguments of 16 launches are waiting for it already";
  // By their number: small hand-overs.
  for (size_t i = 0; i < kMaxWaitingHandovers; ++i) {
    const HandOver h = hand({"/other", "vedur", fmt::format("vedur://{}", i)});
    ASSERT_EQ(h.outcome, HandOver::Delivered) << i << ": " << h.detail;
  }
  HandOver busy = hand({"/other", "vedur", "vedur://one-more"});
  EXPECT_EQ(busy.outcome, HandOver::NotTaken);
  EXPECT_EQ(busy.detail, busy_text);

  std::vector<std::string> too_many(kMaxHandoverItems + 1, "x");
  HandOver refused = hand(too_many);
  EXPECT_EQ(refused.outcome, HandOver::Failed);
  EXPECT_EQ(refused.detail, "there are too many arguments to hand over (4095, at most 4094)");

  // The loop takes the waiting ones; then, by their bytes: four of nearly the largest fit.
  const std::string large(kMaxHandoverBytes - 4096, 'l');
  first.core->handle().run_on_main_thread([&] {
    EXPECT_EQ(first.taken.size(), kMaxWaitingHandovers);
    for (int i = 0; i < 4; ++i) {
      const HandOver h = hand({"/other", "vedur", large});
      EXPECT_EQ(h.outcome, HandOver::Delivered) << i << ": " << h.detail;
    }
    const HandOver over = hand({"/other", "vedur", large});
    EXPECT_EQ(over.outcome, HandOver::NotTaken);
    EXPECT_EQ(over.detail, busy_text);
    first.core->handle().run_on_main_thread([&] {
      EXPECT_EQ(first.taken.size(), kMaxWaitingHandovers + 4);
      const HandOver again = hand({"/other", "vedur", "vedur://again"});
      EXPECT_EQ(again.outcome, HandOver::Delivered) << again.detail;
      first.core->request_exit(0);
    });
  });
  first.loop->run_loop();
  EXPECT_EQ(std::count(first.taken.begin(), first.taken.end(), "vedur://one-more"), 0);
}

// Once the exit is asked for (the loop has not taken the request yet), a hand-over is not
// acknowledged: the second launch goes on trying until it can start as the instance itself.
TEST(SingleInstance, HandOverArrivingOnceTheExitIsAskedIsNotAcknowledged) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome);
  first.core->handle().exit(0);
  std::optional<HandOver> got;
  vedur::test::JoinedThread second([&] { got = hand_over(rt.socket(), {"/other", "vedur", "vedur://late"}, vedur::test::kPatience); });
  second.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->outcome, HandOver::NotTaken) << "arguments an ending instance drops are never acknowledged";
  first.loop->run_loop();
  EXPECT_TRUE(first.taken.empty());
}

TEST(SingleInstance, SecondLaunchBecomesTheInstanceOnceAnEndingHolderLetsGo) {
  Runtime rt;
  ASSERT_TRUE(vedur::os::shell::Paths("com.vedur.test").runtime_dir());
  // A holder that is ending: it holds the lock and still accepts, but takes nothing.
  int lock = ::open((rt.dir() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, rt.socket().data(), rt.socket().size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  std::atomic<int> refused{0};
  std::thread holder([&] {
    for (int i = 0; i < 3; ++i) {
      int c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      std::this_thread::sleep_for(50ms);
      ::close(c);  // no acknowledgement
      ++refused;
    }
    ::close(listener);
    ::unlink(rt.socket().c_str());
    ::close(lock);  // the holder has ended
  });
  Instance second({"vedur", "vedur://mine"});
  holder.join();
  ASSERT_TRUE(second.outcome) << second.outcome.error();
  EXPECT_EQ(*second.outcome, std::nullopt) << "it runs as the instance now";
  EXPECT_EQ(refused, 3);
}

TEST(SingleInstance, ListenerEndsWithThePluginEvenWhileAPeerDribbles) {
  Runtime rt;
  // Earlier tests in this program may have started the process's runtime, whose workers run for
  // good: the listener is counted among the other threads.
  const size_t before = vedur::test::threads_besides_runtimes_at_rest();
  {
    Instance first;
    ASSERT_TRUE(first.outcome && !*first.outcome);
    Dribbler peer(rt.socket());
    std::this_thread::sleep_for(200ms);  // the listener is serving the peer
    first.core->plugins.clear();         // the plugin goes, the peer keeps sending
    EXPECT_EQ(vedur::test::threads_besides_runtimes(), before) << "the listener has ended with it";
  }
}
