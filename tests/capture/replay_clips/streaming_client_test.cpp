// The clip-sized calls' client watches the program behind its socket: a wait ends as soon as the
// program has ended, and the failure says how it ended, with the end of its standard error; a
// program that stops answering ends a wait after the client's bound, named as still running.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "streaming_client.h"
#include "support/joined_thread.h"
#include "support/quiet.h"
#include "support/started_children.h"
#include "vedur_process.h"

namespace {

using nlohmann::json;
using streaming_client::answer_type;
using streaming_client::StreamingClient;
using testing::HasSubstr;
using vedur::testing::ControlClient;
using vedur::testing::VedurHome;
using vedur::testing::VedurProcess;
using vedur::testing::WorkSeen;

// A call whose answer is a line, not bytes.
json clips_dir(StreamingClient& client) {
  return client.call("get_clips_dir", json::object(), std::nullopt, json::object(),
                     [](std::span<const uint8_t>) { return true; });
}

// Stops the program (SIGSTOP) and waits until every thread of it has stopped: the signal
// reaches each thread only as it next runs, and until then the program may still answer.
bool stop_program(VedurProcess& vedur) {
  if (::kill(vedur.pid(), SIGSTOP) != 0) return false;
  const std::string tasks = "/proc/" + std::to_string(vedur.pid()) + "/task";
  return vedur.eventually([&] {
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) return false;
    bool all = true;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream in(tasks + "/" + e->d_name + "/stat");
      const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      // "tid (name) S ...": the state follows the last ')'.
      const size_t close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
    }
    ::closedir(dir);
    return all;
  });
}

// The stand-in's long answer comes in pieces kStreamGap apart, its text passing at kStreamPace:
// half as fast again as the slowest pace the client waits for. A piece's text (4 characters for 3
// bytes) is what passes in a gap at that pace.
constexpr std::chrono::milliseconds kStreamGap{250};
constexpr uint64_t kStreamPace = StreamingClient::kSlowestBytesPerSecond * 3 / 2;
constexpr size_t kPieceBytes = kStreamPace * kStreamGap.count() / 1000 / 4 * 3;
// The bytes of each piece.
std::vector<uint8_t> piece_bytes() {
  std::vector<uint8_t> bytes(kPieceBytes);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A stand-in for the program behind a socket, in a child process of its own over a real socket:
// it greets, reads one call line, then does `after_call` and answers
// {"type":"resolve","id":1,"value":"done"} (or, streaming, a byte answer). It is killed and reaped
// however the test ends.
class StandIn {
 public:
  enum class AfterCall {
    Work,     // burns `span` of CPU time, then answers
    Sleep,    // sleeps and never answers
    Spin,     // burns CPU for ever and never answers
    Stream,   // answers piece_bytes() over and over for `span`, a piece every kStreamGap, with
              // nothing between the pieces
  };

  StandIn(AfterCall after_call, std::chrono::milliseconds span = {}) {
    // Made before the fork: the child only writes.
    const std::string piece = vedur::core::base64_encode(piece_bytes());
    char tmpl[] = "/tmp/vedur-standin-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
      return;
    }
    folder_ = tmpl;
    socket_ = folder_ + "/control.sock";
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0) {
      ADD_FAILURE() << "the stand-in's socket: " << std::strerror(errno);
      if (listener >= 0) ::close(listener);
      return;
    }
    pid_ = ::fork();
    if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
    if (pid_ == 0) serve(listener, after_call, span, piece);  // never returns
    if (pid_ > 0) (void)vedur::test::end_with_this_program(pid_);
    ::close(listener);
  }
  ~StandIn() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      vedur::test::no_longer_end_with_this_program(pid_);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!socket_.empty()) ::unlink(socket_.c_str());
    if (!folder_.empty()) ::rmdir(folder_.c_str());
  }

  const std::string& socket() const { return socket_; }
  // How the stand-in ended, none while it runs.
  vedur::testing::EndProbe end_probe() {
    return [this]() -> std::optional<std::string> {
      siginfo_t info{};
      if (!status_ && pid_ > 0 && ::waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid_) {
        vedur::test::no_longer_end_with_this_program(pid_);  // before its pid is given back
        int st = 0;
        if (::waitpid(pid_, &st, 0) == pid_) status_ = st;
      }
      if (!status_) return std::nullopt;
      return "the stand-in ended (wait status " + std::to_string(*status_) + ")";
    };
  }
  vedur::testing::WorkProbe work_probe() const {
    return [pid = pid_] { return vedur::testing::work_of(pid); };
  }

 private:
  static double cpu_seconds() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
  }
  static bool write_all(int fd, std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = ::write(fd, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      text.remove_prefix(size_t(n));
    }
    return true;
  }
  // Sends a byte answer of pieces for `span`, a piece every kStreamGap from the start (one that
  // comes late goes at once).
  static void stream(int fd, std::chrono::milliseconds span, const std::string& piece) {
    if (!write_all(fd, R"({"type":"resolve","id":1,"bytes":")")) ::_exit(5);
    const auto start = std::chrono::steady_clock::now();
    for (auto at = start; at - start < span; at += kStreamGap) {
      std::this_thread::sleep_until(at);
      if (!write_all(fd, piece)) ::_exit(6);
    }
    if (!write_all(fd, "\"}\n")) ::_exit(7);
  }
  [[noreturn]] static void serve(int listener, AfterCall after_call, std::chrono::milliseconds span,
                                 const std::string& piece) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) ::_exit(2);
    const char hello[] = "{\"type\":\"hello\"}\n";
    if (::write(fd, hello, sizeof hello - 1) != ssize_t(sizeof hello - 1)) ::_exit(3);
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
    }
    volatile uint64_t sink = 0;
    const double until = cpu_seconds() + double(span.count()) / 1000;
    switch (after_call) {
      case AfterCall::Stream:
        stream(fd, span, piece);
        for (;;) ::pause();  // the test ends it
      case AfterCall::Work:
        while (cpu_seconds() < until) sink = sink + 1;
        break;
      case AfterCall::Sleep:
        for (;;) ::pause();
      case AfterCall::Spin:
        for (;;) sink = sink + 1;
    }
    const char answer[] = "{\"type\":\"resolve\",\"id\":1,\"value\":\"done\"}\n";
    if (::write(fd, answer, sizeof answer - 1) != ssize_t(sizeof answer - 1)) ::_exit(4);
    for (;;) ::pause();  // the test ends it
  }

  std::string folder_, socket_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

json call_stand_in(StreamingClient& client, uint64_t work_bytes) {
  return client.call("work", json::object(), std::nullopt, json::object(),
                     [](std::span<const uint8_t>) { return true; }, work_bytes);
}

// A short bound keeps these tests quick; the work asked of the stand-in is several bounds of CPU
// time, and the call's size gives it far more than that in all.
constexpr std::chrono::milliseconds kShortBound{400};
constexpr uint64_t kRoomyWork = uint64_t{100} << 20;  // 100 s at the slowest pace

TEST(StreamingClient, AProgramThatWorksPastTheBoundBeforeAnsweringIsWaitedFor) {
  StandIn stand_in(StandIn::AfterCall::Work, kShortBound * 3);
  StreamingClient client(stand_in.socket(), kShortBound, stand_in.end_probe(), stand_in.work_probe());
  ASSERT_EQ(client.failure(), "");
  const json answer = call_stand_in(client, kRoomyWork);
  EXPECT_EQ(answer, (json{{"type", "resolve"}, {"id", 1}, {"value", "done"}})) << client.failure();
}

TEST(StreamingClient, AProgramThatSleepsIsGivenUpOnAtTheBound) {
  StandIn stand_in(StandIn::AfterCall::Sleep);
  StreamingClient client(stand_in.socket(), kShortBound, stand_in.end_probe(), stand_in.work_probe());
  ASSERT_EQ(client.failure(), "");
  EXPECT_TRUE(call_stand_in(client, kRoomyWork).is_null());
  EXPECT_THAT(client.failure(), HasSubstr("the client waited 400 ms for an answer: "));
}

TEST(StreamingClient, AProgramThatWorksForEverIsGivenUpOnOnceTheCallHasHadItsTime) {
  StandIn stand_in(StandIn::AfterCall::Spin);
  StreamingClient client(stand_in.socket(), kShortBound, stand_in.end_probe(), stand_in.work_probe());
  ASSERT_EQ(client.failure(), "");
  // The bound and 1 MiB at the slowest pace: 1.4 s in all (and whatever time a busy machine
  // keeps the stand-in waiting for a core).
  EXPECT_TRUE(call_stand_in(client, uint64_t{1} << 20).is_null());
  EXPECT_THAT(client.failure(), HasSubstr("the client gave up waiting for an answer: work (1400 ms for 1048576 "
                                          "bytes of work and "));
  EXPECT_THAT(client.failure(), HasSubstr(" passed) took all its time while the program kept working"));
}

// A program a busy machine keeps waiting for a core shows nothing of its work meanwhile: it is
// not given up on at the bound, and the call's time does not run while it waits. Here the probe
// shows the program ready to run with its work standing still for more looks than the call's
// time holds (the client looks at most every 100 ms), then working at every look: the call is
// given up on only once it has had its whole time after the wait.
TEST(StreamingClient, AProgramKeptWaitingForACoreIsGivenTheCallsWholeTimeOnceItRuns) {
  StandIn stand_in(StandIn::AfterCall::Sleep);
  // Looks at the call's start and while it waits: the first 20 (two seconds at least) see the
  // program waiting; the client's own start is watched by the real probe.
  constexpr int kWaitingLooks = 20;
  struct Looks {
    std::atomic<bool> armed{false};
    std::atomic<int> count{0};
  };
  auto looks = std::make_shared<Looks>();
  vedur::testing::WorkProbe probe = [looks, real = stand_in.work_probe()]() -> std::optional<WorkSeen> {
    if (!looks->armed.load()) return real();
    const int n = ++looks->count;
    return WorkSeen{n <= kWaitingLooks ? 0u : uint64_t(n), true};
  };
  StreamingClient client(stand_in.socket(), kShortBound, stand_in.end_probe(), probe);
  ASSERT_EQ(client.failure(), "");
  looks->armed.store(true);
  EXPECT_TRUE(call_stand_in(client, uint64_t{1} << 20).is_null());
  EXPECT_THAT(client.failure(), HasSubstr("the client gave up waiting for an answer: work (1400 ms for 1048576 "
                                          "bytes of work and "));
  EXPECT_GT(looks->count.load(), kWaitingLooks) << "given up while the program waited for a core";
}

// The real probe of a process's work: its count grows while it runs, and it is seen busy; asleep
// or stopped, it is not busy and its count stands still.
TEST(StreamingClient, TheWorkProbeSeesAProcessRunOrRest) {
  struct Row {
    const char* name;
    bool spins;  // else it sleeps once it has said it is ready
    bool stop;   // stopped (SIGSTOP) once ready
  };
  const Row rows[] = {
      {"running", true, false},
      {"asleep", false, false},
      {"stopped", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0) << std::strerror(errno);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0) << std::strerror(errno);
    if (pid == 0) {
      const char one = 1;
      if (::write(ready[1], &one, 1) != 1) ::_exit(2);
      volatile uint64_t sink = 0;
      for (;;) {
        if (row.spins) {
          sink = sink + 1;
        } else {
          ::pause();
        }
      }
    }
    ::close(ready[1]);
    (void)vedur::test::end_with_this_program(pid);
    struct Reaped {
      pid_t pid;
      int fd;
      ~Reaped() {
        ::kill(pid, SIGKILL);
        vedur::test::no_longer_end_with_this_program(pid);
        ::waitpid(pid, nullptr, 0);
        ::close(fd);
      }
    } reaped{pid, ready[0]};
    char got = 0;
    ASSERT_EQ(::read(ready[0], &got, 1), 1) << "the child never said it was ready";
    if (row.stop) {
      ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    }
    const auto first = vedur::testing::work_of(pid);
    ASSERT_TRUE(first.has_value());
    if (row.spins && !row.stop) {
      EXPECT_TRUE(vedur::test::eventually([&] {
        const auto now = vedur::testing::work_of(pid);
        return now && now->busy && now->count > first->count;
      })) << "a running process is never seen busy with its count grown";
      continue;
    }
    // Once it is seen at rest, it stays so.
    std::optional<WorkSeen> rest;
    ASSERT_TRUE(vedur::test::eventually([&] {
      rest = vedur::testing::work_of(pid);
      return rest && !rest->busy;
    })) << "never seen at rest";
    const auto after = vedur::testing::work_of(pid);
    ASSERT_TRUE(after.has_value());
    EXPECT_FALSE(after->busy);
    EXPECT_EQ(after->count, rest->count);
  }
}

// A program that answers a long answer steadily, just above the slowest pace, in pieces with
// pauses between them, is waited for however long the answer takes: the answer's bytes are
// progress. The call asks no work of its own, so only they give it its time.
TEST(StreamingClient, AProgramSendingALongAnswerJustAboveTheSlowestPaceIsWaitedFor) {
  const std::chrono::milliseconds bound{1000};
  StandIn stand_in(StandIn::AfterCall::Stream, bound * 4);
  StreamingClient client(stand_in.socket(), bound, stand_in.end_probe(), stand_in.work_probe());
  ASSERT_EQ(client.failure(), "");
  const std::vector<uint8_t> piece = piece_bytes();
  uint64_t got = 0;
  size_t wrong_at = SIZE_MAX;
  const json answer = client.call("work", json::object(), std::nullopt, json::object(), [&](std::span<const uint8_t> bytes) {
    for (uint8_t b : bytes) {
      if (wrong_at == SIZE_MAX && b != piece[got % piece.size()]) wrong_at = got;
      ++got;
    }
    return true;
  });
  ASSERT_EQ(answer_type(answer), "resolve") << client.failure();
  EXPECT_EQ(answer.value("size", uint64_t{0}), got);
  EXPECT_EQ(got % piece.size(), 0u);
  EXPECT_GE(got, 4 * piece.size()) << "the answer took less than four pauses";
  EXPECT_EQ(wrong_at, SIZE_MAX) << "the answer's bytes differ from what was sent";
}

// The bound here is past any test's time limit: only the program's end can end these waits.
constexpr std::chrono::hours kLongerThanAnyTest{1};

TEST(StreamingClient, AProgramThatEndsAtStartFailsTheClientAtOnceWithHowItEnded) {
  VedurHome home;
  VedurProcess vedur(home, {"--gtk"});  // no display to open a window on
  StreamingClient client(home.control_socket(), kLongerThanAnyTest);
  EXPECT_THAT(client.failure(), HasSubstr("ended with exit status 1; the end of its standard error:\n"
                                          "[message box] Vedur failed to start"));
  EXPECT_TRUE(clips_dir(client).is_null());
  EXPECT_EQ(vedur.wait(), 1);
}

TEST(StreamingClient, AProgramKilledWhileTheClientWaitsFailsTheCallWithHowItEnded) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  StreamingClient client(home.control_socket(), kLongerThanAnyTest);
  ASSERT_EQ(client.failure(), "");
  EXPECT_EQ(clips_dir(client).value("type", ""), "resolve") << client.failure();
  // The program answers nothing more, and is killed once the client waits for an answer (this
  // thread is blocked then).
  ASSERT_TRUE(stop_program(vedur));
  vedur::test::JoinedThread killer([&] {
    (void)vedur::test::settle();
    ::kill(vedur.pid(), SIGKILL);
  });
  EXPECT_TRUE(clips_dir(client).is_null());
  EXPECT_THAT(client.failure(), HasSubstr("was ended by signal 9 (Killed); the end of its standard error:"));
  killer.join();
  EXPECT_EQ(vedur.wait(), 128 + SIGKILL);
}

TEST(StreamingClient, AProgramThatStopsAnsweringFailsTheWaitAfterTheBoundNamingItsState) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  ControlClient control(home.control_socket());  // the program listens
  ASSERT_TRUE(stop_program(vedur));
  // The connection is made (the system takes it for the stopped program), and its greeting
  // never comes.
  StreamingClient client(home.control_socket(), std::chrono::seconds(1));
  EXPECT_THAT(client.failure(), HasSubstr("no greeting: the client waited 1 s for an answer: vedur (process " +
                                          std::to_string(vedur.pid()) +
                                          ") still runs; the end of its standard error:"));
  EXPECT_TRUE(clips_dir(client).is_null());
  // (The program is killed as the test ends: it never answered, so nothing waits for its end.)
}

}  // namespace
