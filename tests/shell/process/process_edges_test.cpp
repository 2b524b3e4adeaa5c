// The real program at the edges of its process: odd standard descriptors, signals, peers that
// misbehave on the single-instance socket, and the page's exit codes.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "support/joined_thread.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

fs::path instance_dir(const VedurHome& home) { return home.runtime() / "com.vedur.desktop"; }

// The signal-mask lines ("SigBlk", "SigIgn", ...) of every thread of a process.
std::vector<std::pair<std::string, std::string>> signal_lines(pid_t pid, const std::string& key) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task")) {
    std::ifstream in(task.path() / "status");
    std::string line, name;
    while (std::getline(in, line)) {
      if (line.starts_with("Name:")) name = line.substr(6);
      if (line.starts_with(key + ":")) out.emplace_back(name, line.substr(key.size() + 2));
    }
  }
  return out;
}

}  // namespace

TEST(VedurProcessEdges, KeepsRunningWhateverItsStandardOutputIs) {
  struct Case {
    const char* name;
    // Prepares the pipe (read end, write end) and answers the descriptors to start with.
    std::function<Stdio(int rd, int wr)> prepare;
  };
  const Case cases[] = {
      {"the reader went away", [](int rd, int wr) {
         ::close(rd);
         return Stdio{.out_fd = wr};
       }},
      {"a full pipe nobody reads", [](int, int wr) {
         (void)::fcntl(wr, F_SETPIPE_SZ, 4096);
         int flags = ::fcntl(wr, F_GETFL);
         ::fcntl(wr, F_SETFL, flags | O_NONBLOCK);
         std::string block(4096, 'x');
         while (::write(wr, block.data(), block.size()) > 0) {
         }
         ::fcntl(wr, F_SETFL, flags);  // the program gets a blocking one, as from a shell
         return Stdio{.out_fd = wr};
       }},
      {"standard output closed", [](int, int) { return Stdio{.close_out = true}; }},
      {"standard input and output closed", [](int, int) {
         return Stdio{.close_in = true, .close_out = true};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    VedurHome home;
    Stdio stdio = c.prepare(p[0], p[1]);
    {
      VedurProcess vedur(home, {"--headless"}, {}, stdio);
      {
        ControlClient client(home.control_socket());
        EXPECT_EQ(client.call("quit_now")["type"], "resolve");
      }
      EXPECT_EQ(vedur.wait(), 0) << vedur.err();
    }
    std::string log = slurp(home.log_file());
    EXPECT_NE(log.find("[Exit] shutting down"), std::string::npos) << "the file output goes on";
    EXPECT_EQ(fs::file_size(instance_dir(home) / "instance.lock"), 0u)
        << "no file opened later took a standard descriptor's number";
    ::close(p[0]);
    ::close(p[1]);
  }
}

TEST(VedurProcessEdges, FatalSignalLeavesItsCrashLogLineAndEndsByIt) {
  const std::pair<int, const char*> signals[] = {
      {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}};
  for (auto [sig, name] : signals) {
    SCOPED_TRACE(name);
    VedurHome home;
    VedurProcess vedur(home, {});
    { ControlClient client(home.control_socket()); }  // it is up
    ::kill(vedur.pid(), sig);
    EXPECT_EQ(vedur.wait(), 128 + sig) << "the signal's own default action ends it";
    std::string crash = slurp(home.crash_log());
    EXPECT_NE(crash.find(fmt::format("] [FATAL] {} (signal {})\n", name, sig)), std::string::npos)
        << crash;
  }
}

TEST(VedurProcessEdges, NoSignalIsBlockedOnAnyThread) {
  VedurHome home;
  VedurProcess vedur(home, {});
  ControlClient client(home.control_socket());
  // A thread being started has everything blocked for a moment (the C library does that
  // around creating it): look again until no thread is in that moment.
  std::vector<std::pair<std::string, std::string>> blocked;
  (void)vedur.eventually([&] {
    blocked = signal_lines(vedur.pid(), "SigBlk");
    return std::all_of(blocked.begin(), blocked.end(), [](const auto& t) { return t.second == "0000000000000000"; });
  });
  ASSERT_GT(blocked.size(), 1u);
  for (const auto& [thread, mask] : blocked) {
    EXPECT_EQ(mask, "0000000000000000") << thread << ": what a child started there inherits";
  }
  for (const auto& [thread, mask] : signal_lines(vedur.pid(), "SigIgn")) {
    // Of the standard signals, SIGPIPE only (the C library keeps some real-time ones for itself).
    EXPECT_EQ(std::stoull(mask, nullptr, 16) & 0x7FFFFFFFu, 1u << (SIGPIPE - 1)) << thread;
  }
  EXPECT_EQ(client.call("quit_now")["type"], "resolve");
  EXPECT_EQ(vedur.wait(), 0);
}

TEST(VedurProcessEdges, SecondTerminationSignalEndsItAtOnce) {
  VedurHome home;
  VedurProcess vedur(home, {});
  { ControlClient client(home.control_socket()); }
  // Both arrive together: whichever is taken first is the exit request, and the other one
  // then ends the process by itself, without the orderly exit (which would end with 0).
  ::kill(vedur.pid(), SIGSTOP);
  ::kill(vedur.pid(), SIGTERM);
  ::kill(vedur.pid(), SIGINT);
  ::kill(vedur.pid(), SIGCONT);
  auto code = vedur.wait();
  ASSERT_TRUE(code);
  EXPECT_TRUE(*code == 128 + SIGTERM || *code == 128 + SIGINT) << *code;
}

TEST(VedurProcessEdges, PeerThatDribblesCannotHoldUpASecondLaunch) {
  VedurHome home;
  VedurProcess first(home, {});
  ControlClient client(home.control_socket());

  // A same-user peer that announces a hand-over and then sends a byte now and then.
  std::atomic<bool> done{false};
  std::atomic<bool> announced{false};
  // Joined however the test leaves, told to stop first.
  vedur::test::JoinedThread dribbler([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (instance_dir(home) / "instance.sock").string();
    std::memcpy(addr.sun_path, path.data(), path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const char header[4] = {static_cast<char>(0xE8), 0x03, 0, 0};  // 1000 bytes to come
    (void)::send(fd, header, 4, MSG_NOSIGNAL);
    announced = true;
    for (int i = 0; i < 300 && !done; ++i) {
      (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(fd);
  }, [&] { done = true; });
  // The peer is in line before the second launch.
  EXPECT_TRUE(vedur::test::eventually([&] { return announced.load(); }));

  VedurProcess second(home, {"vedur://past-the-dribbler"});
  EXPECT_EQ(second.wait(), 0) << second.err();
  done = true;
  dribbler.join();
  EXPECT_EQ(client.call("take_launch_url")["value"], "vedur://past-the-dribbler");
  EXPECT_EQ(client.call("quit_now")["type"], "resolve");
  EXPECT_EQ(first.wait(), 0);
}

TEST(VedurProcessEdges, PageExitCodeIsA32BitSignedIntegerAndTheStatusItsLowByte) {
  VedurHome home;
  VedurProcess vedur(home, {});
  {
    ControlClient client(home.control_socket());
    const char* refused[] = {"18446744073709551615", "4294967299", "2147483648", "-2147483649",
                             "1.5", "\"3\"", "true"};
    for (const char* code : refused) {
      SCOPED_TRACE(code);
      json reply = client.call("plugin:process|exit", {{"code", json::parse(code)}});
      ASSERT_EQ(reply["type"], "reject") << reply.dump();
      EXPECT_EQ(reply["error"], fmt::format("exit code must be an integer from -2147483648 to "
                                            "2147483647, not {}",
                                            json::parse(code).dump()));
    }
    EXPECT_EQ(client.call("plugin:process|exit", {{"code", 2147483647 - 0xFF + 2}})["type"],
              "resolve");
  }
  EXPECT_EQ(vedur.wait(), 2) << "2147483394 & 0xFF";
}

TEST(VedurProcessEdges, LinksPlantedInASharedLocalAppDataAreNeverWrittenThrough) {
  VedurHome home;
  fs::path victim = home.root / "victim.txt";
  { std::ofstream(victim) << "victim\n"; }
  fs::create_directories(home.log_file().parent_path());
  fs::create_symlink(victim, home.log_file());
  fs::create_symlink(victim, home.crash_log());
  {
    // It runs (the file output loses its records), and a failure's crash-log line is lost too.
    VedurProcess vedur(home, {}, {{"VEDUR_FAULTS", R"([{"call":"CreateWindowExW"}])"}});
    EXPECT_EQ(vedur.wait(), 101);
  }
  EXPECT_EQ(slurp(victim), "victim\n");

  // A relative LOCALAPPDATA names no folder for the crash log either.
  VedurProcess relative(home, {}, {{"LOCALAPPDATA", "relative"},
                                   {"VEDUR_FAULTS", R"([{"call":"generated_context"}])"}});
  EXPECT_EQ(relative.wait(), 101);
  EXPECT_FALSE(fs::exists(home.root / "relative")) << "the program's working folder is the root";
}

// A program that ends as it starts fails a client's wait at once, saying how it ended and with
// the end of its standard error; the wait does not run out its patience (here an hour, past any
// test's time limit).
TEST(VedurProcessEdges, AProgramThatEndsAtStartFailsItsClientAtOnceWithHowItEnded) {
  VedurHome home;
  VedurProcess vedur(home, {"--gtk"});  // no display to open a window on
  EXPECT_NONFATAL_FAILURE({ ControlClient client(home.control_socket(), std::chrono::hours(1)); },
                          "ended with exit status 1; the end of its standard error:\n[message box] Vedur failed to start");
  EXPECT_EQ(vedur.wait(), 1);
}
