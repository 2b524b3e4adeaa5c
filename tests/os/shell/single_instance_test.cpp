#include "os/shell/plugins/single_instance.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <thread>

#include "os/shell/headless/backend.h"
#include "support/quiet.h"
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
  bool post_first(std::function<void()> fn) override { return inner_.post_first(std::move(fn)); }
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

// A second launch's hand-over on a thread of its own, waiting for what the running instance
// decides.
struct Launch {
  Launch(const Runtime& rt, std::vector<std::string> items, vedur::core::Duration wait = vedur::test::kPatience)
      : thread([this, path = rt.socket(), items = std::move(items), wait] {
          outcome = hand_over(path, items, wait);
          done = true;
        }) {}
  HandOver result() {
    thread.join();
    return outcome.value_or(HandOver{HandOver::Failed, "no outcome"});
  }
  std::optional<HandOver> outcome;
  std::atomic<bool> done{false};
  vedur::test::JoinedThread thread;  // last: it starts once the rest is in place
};

// The instance's event loop on a thread of its own; hold() keeps it busy with one task until
// release(). It ends with the test.
struct LoopOnAThread {
  explicit LoopOnAThread(Instance& i)
      : instance(i), thread([&i] { i.loop->run_loop(); }, [this] {
          release();
          end();
        }) {}
  void hold() {
    {
      std::lock_guard lock(mutex);
      held = true;
    }
    instance.core->handle().run_on_main_thread([this] {
      std::unique_lock lock(mutex);
      cv.wait(lock, [this] { return !held; });
    });
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      held = false;
    }
    cv.notify_all();
  }
  void end() {
    instance.core->handle().run_on_main_thread([core = instance.core] { core->request_exit(0); });
  }
  Instance& instance;
  std::mutex mutex;
  std::condition_variable cv;
  bool held = false;
  vedur::test::JoinedThread thread;  // last
};

const char* outcome_name(HandOver::Outcome o) {
  static const char* const names[] = {"Delivered", "NoListener", "NotTaken", "Busy",
                                      "Ending",    "Withdrawn",  "Unknown",  "Failed"};
  return names[o];
}

}  // namespace

// While the loop is busy (not running here) a second launch's arguments wait for it, and so
// does the launch: it is told they are taken only once the loop has taken them.
TEST(SingleInstance, ALaunchWaitsUntilTheLoopHasTakenItsArguments) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome) << (first.outcome ? "" : first.outcome.error());
  Launch launch(rt, {"/other", "vedur", "vedur://taken"});
  ASSERT_TRUE(first.wait_for_posts(1));
  ASSERT_TRUE(vedur::test::settle());
  EXPECT_FALSE(launch.done) << "told before the loop took the arguments";
  first.core->handle().run_on_main_thread([&] { first.core->request_exit(0); });
  first.loop->run_loop();
  const HandOver h = launch.result();
  EXPECT_EQ(h.outcome, HandOver::Delivered) << outcome_name(h.outcome) << ": " << h.detail;
  EXPECT_EQ(first.taken, std::vector<std::string>{"vedur://taken"});
}

// Arguments still waiting when the exit comes are never taken, and their launch is told the
// running instance is ending (it then waits for the lock): whether the exit is asked for off the
// loop that never comes back, carried out on the loop ahead of them, or the loop ends without
// running them.
TEST(SingleInstance, ArgumentsTheExitOvertakesAreNeverTakenAndTheLaunchIsToldItIsEnding) {
  struct Case {
    const char* name;
    std::function<void(Instance&)> before_launch;  // with the loop not running yet
    std::function<void(Instance&)> once_queued;
    bool answered_without_the_loop;
  };
  const Case cases[] = {
      {"the exit asked off the loop", nullptr, [](Instance& i) { i.core->handle().exit(0); }, true},
      {"the exit carried out on the loop ahead of them",
       [](Instance& i) { i.core->handle().run_on_main_thread([core = i.core] { core->request_exit(0); }); }, nullptr,
       false},
      {"the loop ended without running them", nullptr, [](Instance& i) { i.loop->stop_loop(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt;
    Instance first;
    ASSERT_TRUE(first.outcome && !*first.outcome);
    if (c.before_launch) c.before_launch(first);
    Launch launch(rt, {"/other", "vedur", "vedur://dropped"});
    ASSERT_TRUE(first.wait_for_posts(c.before_launch ? 2 : 1));
    if (c.once_queued) c.once_queued(first);
    std::optional<HandOver> h;
    if (c.answered_without_the_loop) h = launch.result();
    first.loop->run_loop();
    if (!h) h = launch.result();
    EXPECT_EQ(h->outcome, HandOver::Ending) << outcome_name(h->outcome) << ": " << h->detail;
    EXPECT_EQ(first.calls.load(), 0) << "taken although its launch was not told so";
  }
}

// A launch that stops waiting withdraws its arguments, and one that goes away does too: the loop
// never takes them once it comes back.
TEST(SingleInstance, ArgumentsOfALaunchThatStopsWaitingAreNeverTaken) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome);
  const HandOver h = hand_over(rt.socket(), {"/other", "vedur", "vedur://withdrawn"}, 50ms);
  EXPECT_EQ(h.outcome, HandOver::Withdrawn) << outcome_name(h.outcome) << ": " << h.detail;

  // A launch that sends its arguments and goes away without waiting for the answer.
  const int posts = first.loop->posts;
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, rt.socket().data(), rt.socket().size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    std::string frame = encode_handover({"/other", "vedur", "vedur://gone"});
    std::string sized;
    for (int i = 0; i < 4; ++i) sized.push_back(static_cast<char>((frame.size() >> (8 * i)) & 0xFF));
    sized += frame;
    ASSERT_EQ(::send(fd, sized.data(), sized.size(), MSG_NOSIGNAL), static_cast<ssize_t>(sized.size()));
    ASSERT_TRUE(first.wait_for_posts(posts + 1));
    ::close(fd);
  }
  ASSERT_TRUE(vedur::test::settle());  // the listener has heard it go
  first.core->handle().run_on_main_thread([&] { first.core->request_exit(0); });
  first.loop->run_loop();
  EXPECT_TRUE(first.taken.empty()) << first.taken.front();
}

// The loop taking the arguments and the launch withdrawing them race; whichever acts first
// decides, and the launch is told what was decided: it is told they are taken exactly as often as
// the loop took them, whatever its wait.
TEST(SingleInstance, TheLoopAndAWithdrawingLaunchSettleEachHandOverAtOnePoint) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome);
  int delivered = 0;
  {
    LoopOnAThread loop(first);
    const vedur::core::Duration waits[] = {0us, 20us, 200us, 2ms};
    for (int round = 0; round < 50; ++round) {
      for (auto wait : waits) {
        const HandOver h = hand_over(rt.socket(), {"/other", "vedur", fmt::format("vedur://{}", round)}, wait);
        ASSERT_TRUE(h.outcome == HandOver::Delivered || h.outcome == HandOver::Withdrawn)
            << outcome_name(h.outcome) << ": " << h.detail;
        if (h.outcome == HandOver::Delivered) ++delivered;
      }
    }
  }
  EXPECT_EQ(first.calls.load(), delivered);
}

// What waits for a busy loop is bounded: past as many hand-overs as may wait, or as many bytes,
// one more is answered busy (its launch tries again while its time lasts) and nothing of it is
// kept. What the loop has taken no longer counts: after more than the bound in all, a hand-over
// is taken again. A launch with more arguments than a hand-over holds fails at once and says so.
TEST(SingleInstance, HandOversWaitingForABusyLoopAreBoundedAndTheNextIsAnsweredBusy) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome) << (first.outcome ? "" : first.outcome.error());
  LoopOnAThread loop(first);
  auto wait_all = [](std::vector<std::unique_ptr<Launch>>& launches) {
    for (auto& l : launches) {
      const HandOver h = l->result();
      EXPECT_EQ(h.outcome, HandOver::Delivered) << outcome_name(h.outcome) << ": " << h.detail;
    }
    launches.clear();
  };
  // By their number: small hand-overs.
  loop.hold();
  std::vector<std::unique_ptr<Launch>> launches;
  for (size_t i = 0; i < kMaxWaitingHandovers; ++i) {
    launches.push_back(
        std::make_unique<Launch>(rt, std::vector<std::string>{"/other", "vedur", fmt::format("vedur://{}", i)}));
    ASSERT_TRUE(first.wait_for_posts(static_cast<int>(2 + i))) << i;
  }
  HandOver busy = hand_over(rt.socket(), {"/other", "vedur", "vedur://one-more"});
  EXPECT_EQ(busy.outcome, HandOver::Busy) << outcome_name(busy.outcome);
  EXPECT_EQ(busy.detail, "the running instance is busy: the arguments of 16 launches are waiting for it already");

  std::vector<std::string> too_many(kMaxHandoverItems + 1, "x");
  HandOver refused = hand_over(rt.socket(), too_many);
  EXPECT_EQ(refused.outcome, HandOver::Failed);
  EXPECT_EQ(refused.detail, "there are too many arguments to hand over (4095, at most 4094)");
  loop.release();
  wait_all(launches);

  // By their bytes: four of nearly the largest fit, a fifth does not.
  const std::string large(kMaxHandoverBytes - 4096, 'l');
  const int posts = first.loop->posts;
  loop.hold();
  for (int i = 0; i < 4; ++i) {
    launches.push_back(std::make_unique<Launch>(rt, std::vector<std::string>{"/other", "vedur", large}));
    ASSERT_TRUE(first.wait_for_posts(posts + 2 + i)) << i;
  }
  const HandOver over = hand_over(rt.socket(), {"/other", "vedur", large});
  EXPECT_EQ(over.outcome, HandOver::Busy) << outcome_name(over.outcome);
  EXPECT_EQ(over.detail,
            "the running instance is busy: the arguments waiting for it already leave no room for these (4 MiB in "
            "all at most)");
  loop.release();
  wait_all(launches);

  // More than 4 MiB have been handed over in all; those taken are no longer waiting.
  const HandOver again = hand_over(rt.socket(), {"/other", "vedur", large});
  EXPECT_EQ(again.outcome, HandOver::Delivered) << outcome_name(again.outcome) << ": " << again.detail;
  loop.end();
  loop.thread.join();
  EXPECT_EQ(first.taken.size(), kMaxWaitingHandovers + 5);
  EXPECT_EQ(std::count(first.taken.begin(), first.taken.end(), "vedur://one-more"), 0);
}

// Once the exit is asked for (the loop has not taken the request yet), a hand-over is answered
// that the running instance is ending: the second launch goes on trying until it can start as the
// instance itself.
TEST(SingleInstance, HandOverArrivingOnceTheExitIsAskedIsAnsweredEnding) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome);
  first.core->handle().exit(0);
  const HandOver got = hand_over(rt.socket(), {"/other", "vedur", "vedur://late"});
  EXPECT_EQ(got.outcome, HandOver::Ending) << outcome_name(got.outcome) << ": " << got.detail;
  first.loop->run_loop();
  EXPECT_TRUE(first.taken.empty());
}

// A hand-over still being read when the exit is asked for is not left to run out its time: its
// launch hears at once that the running instance is ending.
TEST(SingleInstance, AHandOverBeingReadWhenTheExitIsAskedIsAnsweredEnding) {
  Runtime rt;
  Instance first;
  ASSERT_TRUE(first.outcome && !*first.outcome);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, rt.socket().data(), rt.socket().size());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const char header[4] = {static_cast<char>(0xE8), 0x03, 0, 0};  // 1000 bytes to come
  ASSERT_EQ(::send(fd, header, 4, MSG_NOSIGNAL), 4);
  ASSERT_EQ(::send(fd, "part", 4, MSG_NOSIGNAL), 4);
  ASSERT_TRUE(vedur::test::settle());  // the listener has read what came, and waits for more
  first.core->handle().exit(0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(vedur::test::kPatience).count())), 1);
  uint8_t answer = 0;
  EXPECT_EQ(::recv(fd, &answer, 1, 0), 1) << "closed unanswered";
  EXPECT_EQ(answer, 3) << "the answer that says the running instance is ending";
  ::close(fd);
  first.loop->run_loop();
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
