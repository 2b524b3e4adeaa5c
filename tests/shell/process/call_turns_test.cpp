// The real program under floods of calls from some clients: no call holds a thread while it
// waits, so the program's threads stay within the bound of docs/control-socket.md whatever the
// clients send, and the calls of one client take turns with another's, so that client's one call is
// answered while the floods' backlog is still far from through. Whether it was is told by the
// program itself, never by a clock of the test: the calls of the backlog that the exit (asked for
// right after that one answer) found never run, or the reads whose turn came only after the clip
// they read was gone.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "raw_connection.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// docs/control-socket.md, "Limits": the program's threads, whatever its clients send.
constexpr size_t kReadmeThreadsMost = 128;
// docs/control-socket.md: the program has ended within 10 s of the exit's request.
constexpr int64_t kReadmeExitMs = 10'000;
constexpr const char* kTurnsShuttingDown = "the application is shutting down";

// The threads of process `pid` now, as /proc tells.
size_t turn_threads_of(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0) return std::stoul(line.substr(8));
  }
  return 0;
}

// A desktop of one small monitor: its thumbnail is a few hundred bytes.
fs::path turns_small_desktop(const VedurHome& home) {
  const fs::path scenario = home.root / "small-desk.json";
  std::ofstream(scenario) << R"({"monitors": [{"handle": 9, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 64, 36], "primary": true}]})";
  return scenario;
}

// One client's calls and what came for them. A thread takes its lines until its connection
// closes; `fence` is a call the event loop answers once every line sent before it was handed on.
class TurnCaller {
 public:
  explicit TurnCaller(const fs::path& socket) : client_(socket) {}
  ~TurnCaller() { join(); }

  ControlClient& client() { return client_; }
  void owe(int id) { answers_[id] = {}; }
  void send_fence() { fence_ = client_.send("get_clips_dir"); }
  // Takes the connection's lines on a thread of its own from now on, until it closes.
  void take_lines() {
    reader_ = std::thread([this] {
      while (auto line = client_.next_line(vedur::test::kPatience)) {
        const std::string type = line->value("type", "");
        if (type != "resolve" && type != "reject") continue;
        const int id = line->value("id", -1);
        if (id == fence_) {
          fenced_ = true;
          continue;
        }
        std::lock_guard lock(mutex_);
        auto it = answers_.find(id);
        if (it == answers_.end()) {
          unknown_.push_back(*line);
          continue;
        }
        it->second.push_back(type == "resolve" ? json("resolved") : line->value("error", json()));
        if (type == "reject" && line->value("error", json()) == answered_with_) ++matching_;
      }
    });
  }
  void join() {
    if (reader_.joinable()) reader_.join();
  }
  bool fenced() const { return fenced_.load(); }
  // Counts the rejections with this text from now on.
  void count_rejections(const std::string& text) {
    std::lock_guard lock(mutex_);
    answered_with_ = text;
    matching_ = 0;
  }
  size_t matching() {
    std::lock_guard lock(mutex_);
    return matching_;
  }
  // How many of its calls have had an answer so far.
  size_t answered() {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& [id, got] : answers_) n += got.empty() ? 0 : 1;
    return n;
  }
  // Once the reader has ended: each call's answers (a resolve is "resolved", a rejection its
  // error), and lines that answered no call of it.
  const std::map<int, std::vector<json>>& answers() const { return answers_; }
  const std::vector<json>& unknown() const { return unknown_; }

 private:
  ControlClient client_;
  std::thread reader_;
  std::mutex mutex_;
  std::map<int, std::vector<json>> answers_;
  std::vector<json> unknown_;
  std::atomic<int> fence_{-1};
  std::atomic<bool> fenced_{false};
  std::string answered_with_;
  size_t matching_ = 0;
};

// The program's own account of its exit: how many ms after its request it ended.
std::optional<int64_t> turns_exit_ms(const VedurHome& home) {
  const std::string log = slurp(home.log_file());
  std::smatch ended;
  if (!std::regex_search(log, ended, std::regex(R"(\[Exit\] ended (\d+) ms after it began)"))) return std::nullopt;
  return std::stoll(ended[1].str());
}

// The program's log lines of its exit and of its control socket, for a failure's text.
std::string turns_account(const VedurHome& home) {
  std::istringstream log(slurp(home.log_file()));
  std::string lines;
  for (std::string line; std::getline(log, line);) {
    if (line.find("[Exit]") != std::string::npos || line.find("[ControlSocket]") != std::string::npos) {
      lines += line + "\n";
    }
  }
  return lines;
}

}  // namespace

// Eight clients send 1000 thumbnail calls each (every snapshot takes 50 ms, as a slow capture
// does); then another client asks for the clip list. The list is answered at once, and the exit
// asked for right after it finds more than half of the thumbnail calls still waiting for their
// turn: they are answered that the program is shutting down and never run. Meanwhile the
// program's threads stay within the bound of docs/control-socket.md, and the exit within its 10 s.
TEST(VedurProcessCallTurns, ThumbnailFloodsHoldNoThreadsAndAnotherClientsListIsAnsweredFirst) {
  constexpr int kFlooders = 8;
  constexpr int kCallsEach = 1000;
  VedurHome home;
  VedurProcess vedur(home, {"--headless", "--scenario", turns_small_desktop(home).string()},
                     {{"VEDUR_FAULTS", R"([{"call": "BitBlt", "kind": "delay", "delayMs": 50}])"}});
  ControlClient lister(home.control_socket());
  std::vector<std::unique_ptr<TurnCaller>> flooders;
  for (int i = 0; i < kFlooders; ++i) flooders.push_back(std::make_unique<TurnCaller>(home.control_socket()));
  for (auto& f : flooders) {
    for (int i = 0; i < kCallsEach; ++i) f->owe(f->client().send("get_capture_thumbnail", {{"targetId", "monitor:9"}}));
    f->send_fence();
    f->take_lines();
  }
  size_t most_threads = 0;
  auto look = [&] {
    most_threads = std::max(most_threads, turn_threads_of(vedur.pid()));
    return true;
  };
  ASSERT_TRUE(vedur.eventually([&] {
    look();
    for (auto& f : flooders) {
      if (!f->fenced()) return false;
    }
    return true;
  })) << "the floods were not all handed on";
  look();
  const json listed = lister.call("list_local_clips");
  look();
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  for (auto& f : flooders) f->join();
  EXPECT_EQ(vedur.wait(), 0);

  EXPECT_EQ(value(listed), json::array());
  EXPECT_LE(most_threads, kReadmeThreadsMost) << "the program ran " << most_threads << " threads";
  size_t ran = 0, never_ran = 0;
  for (auto& f : flooders) {
    EXPECT_TRUE(f->unknown().empty()) << f->unknown().front().dump();
    for (const auto& [id, got] : f->answers()) {
      ASSERT_EQ(got.size(), 1u) << "call " << id << " answered " << got.size() << " times";
      if (got[0] == "resolved") {
        ++ran;
      } else {
        EXPECT_EQ(got[0], kTurnsShuttingDown) << "call " << id;
        ++never_ran;
      }
    }
  }
  EXPECT_GT(never_ran, size_t{kFlooders * kCallsEach / 2})
      << "the list waited behind the floods: " << ran << " thumbnails ran before the exit";
  auto ended = turns_exit_ms(home);
  ASSERT_TRUE(ended) << "the exit did not say how long it took";
  EXPECT_LE(*ended, kReadmeExitMs);
}

// Wave after wave of clients that send one thumbnail call and close at once, while the calls
// before them still run (each snapshot takes half a second): the calls run in turn (their
// answers go nowhere) on the program's bounded threads, and none holds one while it waits.
TEST(VedurProcessCallTurns, ClientsThatSendOneCallAndCloseLeaveNoThreadsBehind) {
  constexpr int kWaves = 10;
  constexpr int kClientsEach = 30;  // with the lister, within the 32 connections
  VedurHome home;
  VedurProcess vedur(home, {"--headless", "--scenario", turns_small_desktop(home).string()},
                     {{"VEDUR_FAULTS", R"([{"call": "BitBlt", "kind": "delay", "delayMs": 500}])"}});
  ControlClient lister(home.control_socket());
  const std::string call = json{{"id", 1}, {"cmd", "get_capture_thumbnail"}, {"args", {{"targetId", "monitor:9"}}}}.dump() + "\n";
  size_t most_threads = 0;
  for (int wave = 0; wave < kWaves; ++wave) {
    std::vector<std::unique_ptr<RawConnection>> clients;
    for (int i = 0; i < kClientsEach; ++i) {
      clients.push_back(std::make_unique<RawConnection>(home.control_socket()));
      ASSERT_TRUE(clients.back()->greeted()) << vedur.state_report();
      clients.back()->send_all(call);
      clients.back()->close();
    }
    // The event loop has handed on every call of the wave once it answers this.
    EXPECT_TRUE(value(lister.call("get_clips_dir")).is_string());
    most_threads = std::max(most_threads, turn_threads_of(vedur.pid()));
  }
  EXPECT_EQ(value(lister.call("list_local_clips")), json::array());
  most_threads = std::max(most_threads, turn_threads_of(vedur.pid()));
  EXPECT_LE(most_threads, kReadmeThreadsMost) << "the program ran " << most_threads << " threads";
  EXPECT_EQ(value(lister.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}

// Thirty clients each fill their bound of owed answers with clip reads (and a fence) that must
// wait for clip memory, which a client that never reads holds; every check of a clip takes a
// while (each path resolution 10 ms, as a slow disk does). Another client's clip list is
// answered while the reads are still being taken in: the clip is removed once the list has
// come, and reads checked after that are answered at once that the clip is not found. The
// exit then answers every read still owed, within its 10 s.
TEST(VedurProcessCallTurns, ThirtyClientsWaitingReadsLeaveAnotherClientsListAnsweredFirst) {
  constexpr size_t kLargestClip = size_t{1} << 20;
  constexpr size_t kBigClip = 600u << 10;  // its answer takes all the clip memory
  constexpr int kGreedy = 30;              // with the holder and the lister: 32 connections
  constexpr int kReadsEach = 1023;         // and the fence: the 1024 answers one may be owed
  constexpr size_t kReadsAfterTheList = 64;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_LARGEST_CLIP", std::to_string(kLargestClip)},
                      {"VEDUR_FAULTS", R"([{"call": "GetFinalPathNameByHandleW", "kind": "delay", "delayMs": 10}])"}});
  ControlClient lister(home.control_socket());
  const fs::path clips = fs::path(value(lister.call("get_clips_dir")).get<std::string>()) / "Desktop";
  fs::create_directories(clips);
  const fs::path big = clips / "clip-1700000000000.mp4";
  const fs::path small = clips / "clip-1700000000001.mp4";
  std::ofstream(big, std::ios::binary) << std::string(kBigClip, 'b');
  std::ofstream(small, std::ios::binary) << std::string(1024, 's');

  RawConnection holder(home.control_socket());  // never reads
  ASSERT_TRUE(holder.greeted()) << vedur.state_report();
  holder.send_all(json{{"id", 1}, {"cmd", "read_local_clip"}, {"args", {{"path", big.string()}}}}.dump() + "\n");
  ASSERT_TRUE(holder.readable()) << vedur.state_report();

  std::vector<std::unique_ptr<TurnCaller>> greedy;
  for (int i = 0; i < kGreedy; ++i) greedy.push_back(std::make_unique<TurnCaller>(home.control_socket()));
  for (auto& g : greedy) {
    g->count_rejections("clip not found");
    for (int i = 0; i < kReadsEach; ++i) g->owe(g->client().send("read_local_clip", {{"path", small.string()}}));
    g->send_fence();
    g->take_lines();
  }
  size_t most_threads = 0;
  ASSERT_TRUE(vedur.eventually([&] {
    most_threads = std::max(most_threads, turn_threads_of(vedur.pid()));
    for (auto& g : greedy) {
      if (!g->fenced()) return false;
    }
    return true;
  })) << "the reads were not all handed on";
  const json listed = lister.call("list_local_clips");
  fs::remove(small);
  std::set<std::string> paths;
  for (const auto& record : value(listed)) paths.insert(record.value("path", ""));
  EXPECT_EQ(paths, (std::set<std::string>{big.string(), small.string()})) << listed.dump();
  // Reads whose turn comes after the list find the clip gone.
  ASSERT_TRUE(vedur.eventually([&] {
    most_threads = std::max(most_threads, turn_threads_of(vedur.pid()));
    size_t after = 0;
    for (auto& g : greedy) after += g->matching();
    return after >= kReadsAfterTheList;
  })) << "the list was answered only once every read had been taken in";
  ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  for (auto& g : greedy) g->join();
  EXPECT_EQ(vedur.wait(), 0);

  EXPECT_LE(most_threads, kReadmeThreadsMost) << "the program ran " << most_threads << " threads";
  // Every call gets its one answer, but on a connection whose client had not taken what its
  // socket held when the exit's time for answers ran out (its reader starved of the machine);
  // the program says so of each such connection.
  const std::string account = turns_account(home);
  size_t cut_by_their_clients = 0;
  for (size_t at = 0; (at = account.find("its client had not taken what its socket held", at)) != std::string::npos;
       ++at) {
    ++cut_by_their_clients;
  }
  size_t cut = 0;
  for (auto& g : greedy) {
    EXPECT_TRUE(g->unknown().empty()) << g->unknown().front().dump();
    bool missing = false;
    for (const auto& [id, got] : g->answers()) {
      if (got.empty()) {
        missing = true;
        continue;
      }
      ASSERT_EQ(got.size(), 1u) << "call " << id << " answered " << got.size() << " times; the program's account:\n"
                                << account;
      // Refused: the clip was gone, or the exit came while the read waited for its memory or
      // for its turn.
      EXPECT_NE(got[0], "resolved") << "call " << id << " read a clip whose memory was held";
    }
    if (missing) ++cut;
  }
  EXPECT_LE(cut, cut_by_their_clients) << cut << " connection(s) lost answers; the program's account:\n" << account;
  auto ended = turns_exit_ms(home);
  ASSERT_TRUE(ended) << "the exit did not say how long it took";
  EXPECT_LE(*ended, kReadmeExitMs);
}

namespace {

// A desktop of one small monitor a game window fills with a moving picture: a share of it
// encodes a frame whenever the picture moves, at little cost.
fs::path turns_share_desktop(const VedurHome& home) {
  const fs::path scenario = home.root / "share-desk.json";
  std::ofstream(scenario) << R"({"monitors": [{"handle": 9, "device": "\\\\.\\DISPLAY1", "rect": [0, 0, 128, 96], "primary": true}],
    "processes": [{"pid": 9100, "parent": 1, "image": "C:\\Games\\Game.exe"}],
    "windows": [{"pid": 9100, "class": "GameWindowClass", "title": "Game", "rect": [0, 0, 128, 96],
                 "picture": {"kind": "moving", "color": "#0AC8B9", "seed": 5}}],
    "gpu": {"vendorId": 4318, "nvenc": {"codecs": ["h264"]}}})";
  return scenario;
}

// A UDP port on loopback that takes what the streams send, and tells whether RTP of an SSRC came.
class TurnsUdpSink {
 public:
  TurnsUdpSink() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
      ADD_FAILURE() << "no UDP port on loopback: " << std::strerror(errno);
    }
    port_ = ntohs(at.sin_port);
  }
  ~TurnsUdpSink() { ::close(fd_); }
  uint16_t port() const { return port_; }
  // Reads what has come so far; true once an RTP packet of `ssrc` has.
  bool rtp_came_from(uint32_t ssrc) {
    uint8_t d[2048];
    for (ssize_t n; (n = ::recv(fd_, d, sizeof d, MSG_DONTWAIT)) > 0;) {
      // RTP version 2 with a media payload type (RTCP's lie at 200 and up, with the marker).
      if (n < 12 || (d[0] >> 6) != 2 || (d[1] >= 192 && d[1] <= 223)) continue;
      if ((uint32_t{d[8]} << 24 | uint32_t{d[9]} << 16 | uint32_t{d[10]} << 8 | d[11]) == ssrc) return true;
    }
    return false;
  }

 private:
  int fd_;
  uint16_t port_ = 0;
};

// The most threads process `pid` ran while this watched, as /proc tells: a thread of the test
// reads the count over and over until the watch ends.
class TurnThreadPeak {
 public:
  explicit TurnThreadPeak(pid_t pid)
      : watcher_([this, pid] {
          while (!done_.load()) {
            const size_t now = turn_threads_of(pid);
            size_t seen = most_.load();
            while (now > seen && !most_.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
          }
        }) {}
  ~TurnThreadPeak() { end(); }
  // Ends the watch; answers the most seen.
  size_t end() {
    done_ = true;
    if (watcher_.joinable()) watcher_.join();
    return most_.load();
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<size_t> most_{0};
  std::thread watcher_;
};

}  // namespace

// One client starts a share, or the share's audio stream, a few hundred times at once. Each
// start replaces the one before it, and each share or stream takes a while to come up (a
// share's device 200 ms, as a busy driver does; a stream's thread half a second to enter its
// apartment), so the ones it replaced are still ending when the next starts come. The
// program's threads stay within the bound of docs/control-socket.md however fast the starts come,
// every start is answered once (none refused), the last one runs (its packets reach the receiver; a
// share's statistics count frames), another client's clip list is answered meanwhile, and the
// exit keeps its 10 s.
TEST(VedurProcessCallTurns, FloodsOfShareStartsHoldNoThreadsPerStart) {
  constexpr int kStarts = 300;
  struct Case {
    const char* command;
    const char* fault;
    bool share;
  };
  const Case cases[] = {
      {"start_native_capture", R"([{"call": "D3D11CreateDevice", "kind": "delay", "delayMs": 200}])", true},
      {"start_native_audio", R"([{"call": "CoInitializeEx", "kind": "delay", "delayMs": 500}])",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    VedurHome home;
    TurnsUdpSink sink;
    VedurProcess vedur(home, {"--headless", "--scenario", turns_share_desktop(home).string()},
                       {{"VEDUR_FAULTS", c.fault}});
    ControlClient watcher(home.control_socket());
    TurnCaller starter(home.control_socket());
    // Each start streams under an SSRC of its own.
    auto args = [&](uint32_t ssrc) {
      if (!c.share) {
        return json{{"targetId", "monitor:9"}, {"ip", "127.0.0.1"}, {"port", sink.port()}, {"ssrc", ssrc},
                    {"payloadType", 111}};
      }
      return json{{"targetId", "monitor:9"}, {"ip", "127.0.0.1"},     {"port", sink.port()},
                  {"ssrc", ssrc},            {"payloadType", 96},     {"bitrateBps", 300'000},
                  {"maxWidth", 128},         {"maxHeight", 96},       {"fps", 30},
                  {"codec", "h264"},         {"h264Baseline", false}, {"svc", false}};
    };
    constexpr uint32_t kFirstSsrc = 1000;
    constexpr uint32_t kLastSsrc = kFirstSsrc + kStarts - 1;
    TurnThreadPeak peak(vedur.pid());
    for (uint32_t ssrc = kFirstSsrc; ssrc <= kLastSsrc; ++ssrc) starter.owe(starter.client().send(c.command, args(ssrc)));
    starter.take_lines();
    // Another client's call is answered while the starts are still coming up.
    const json listed = watcher.call("list_local_clips");
    EXPECT_EQ(value(listed), json::array()) << listed.dump();
    // Every start is answered, and the last one runs.
    bool last_streams = false;
    json stats;
    EXPECT_TRUE(vedur.eventually([&] {
      last_streams = last_streams || sink.rtp_came_from(kLastSsrc);
      if (starter.answered() < size_t{kStarts} || !last_streams) return false;
      if (!c.share) return true;
      stats = value(watcher.call("get_native_capture_stats"));
      return stats.is_object() && stats.value("frames_encoded", uint64_t{0}) > 0;
    })) << starter.answered() << " starts answered; the last one's packets came: " << last_streams << "; "
        << stats.dump() << " " << watcher.call(c.share ? "get_native_capture_error" : "get_native_audio_error").dump();
    const size_t most_threads = peak.end();
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    starter.join();
    EXPECT_EQ(vedur.wait(), 0);

    EXPECT_LE(most_threads, kReadmeThreadsMost) << "the program ran " << most_threads << " threads";
    EXPECT_TRUE(starter.unknown().empty()) << starter.unknown().front().dump();
    ASSERT_EQ(starter.answers().size(), size_t{kStarts});
    for (const auto& [id, got] : starter.answers()) {
      ASSERT_EQ(got.size(), 1u) << "start " << id << " answered " << got.size() << " times";
      EXPECT_EQ(got[0], "resolved") << "start " << id;
    }
    auto ended = turns_exit_ms(home);
    ASSERT_TRUE(ended) << "the exit did not say how long it took";
    EXPECT_LE(*ended, kReadmeExitMs);
  }
}

// One client sends key scripts, each seconds long however fast the machine: a bind is armed, so
// every key event goes to its raw input sink, whose posted message takes 1 ms (a planned delay).
// Then another client sends one line: a command, a short key script of its own, or a media
// list. That line is answered while the first client's scripts still play: when its answer
// comes, the first client has not had the answers of all its scripts. The exit then answers
// every script still owed, once, within its 10 s: the one playing then with the events it
// pushed, those waiting that the application is shutting down. The scripts used to play one
// after the other on the thread that takes every client's short lines, and the other client's
// line waited behind all of them (28 s behind thirty scripts of a few seconds).
TEST(VedurProcessCallTurns, AnotherClientsLineIsAnsweredWhileAClientsKeyScriptsPlay) {
  constexpr int kScripts = 8;
  constexpr size_t kTapsEach = 1000;  // two thousand events: at least 2 s with the delay
  const struct Row {
    const char* name;
    json line;
  } rows[] = {
      {"a command", json{{"id", 1}, {"cmd", "encoder_simulcast_enabled"}}},
      {"a short key script", json{{"id", 1}, {"op", "keys"}, {"script", "F2"}}},
      {"a media list", json{{"id", 1}, {"op", "media"}, {"action", "list"}}},
  };
  std::string script;
  for (size_t i = 0; i < kTapsEach; ++i) script += "F1 ";
  std::string scripts;
  for (int id = 1; id <= kScripts; ++id) {
    scripts += json{{"id", id}, {"op", "keys"}, {"script", script}}.dump() + "\n";
  }
  auto answered = [](const std::string& text) {
    std::map<int, std::vector<json>> out;
    for (size_t start = 0, nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      const json line = json::parse(text.substr(start, nl - start), nullptr, false);
      const std::string type = line.is_object() ? line.value("type", "") : "";
      if (type == "resolve" || type == "reject") out[line.value("id", -1)].push_back(line);
    }
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VedurHome home;
    VedurProcess vedur(home, {"--headless"},
                       {{"VEDUR_FAULTS", R"([{"call": "PostMessageW", "kind": "delay", "delayMs": 1}])"}});
    ControlClient other(home.control_socket());
    EXPECT_EQ(value(other.call("sync_voice_hotkey", {{"action", "pushToTalk"}, {"bind", "ShiftLeft"}})), true);
    RawConnection player(home.control_socket());
    ASSERT_TRUE(player.greeted()) << vedur.state_report();
    player.send_all(scripts);
    // Every script is in the program before the other line is sent.
    ASSERT_TRUE(vedur.eventually([&] { return player.all_read_by_the_program(); }));
    const json answer = other.send_text(row.line.dump() + "\n", 1);
    EXPECT_EQ(answer.value("type", ""), "resolve") << answer.dump();
    // What the first client has had by then: its answers written before the other's are in its
    // socket now.
    std::string got = player.available();
    const size_t before_the_other = answered(got).size();
    EXPECT_LT(before_the_other, size_t{kScripts}) << "the other line waited for every script";
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
    got += player.until_closed();
    EXPECT_EQ(vedur.wait(), 0);

    const auto answers = answered(got);
    size_t played = 0;
    size_t stopped = 0;  // by the exit as they played: one at most, the client's scripts play in turn
    for (int id = 1; id <= kScripts; ++id) {
      auto it = answers.find(id);
      ASSERT_TRUE(it != answers.end()) << "script " << id << " got no answer; the program's account:\n"
                                       << turns_account(home);
      ASSERT_EQ(it->second.size(), 1u) << "script " << id;
      const json& a = it->second[0];
      if (a["type"] == "resolve") {
        EXPECT_EQ(a["value"], (json{{"events", 2 * kTapsEach}})) << "script " << id;
        ++played;
      } else if (a.value("error", json()) != kTurnsShuttingDown) {
        // It was playing when the exit stopped it: it says how far it got (no key is held
        // between its taps).
        std::smatch said;
        const std::string error = a.value("error", "");
        ASSERT_TRUE(std::regex_match(error, said,
                                     std::regex(R"(key script stopped by the exit after (\d+) of its events were )"
                                                R"(pushed; it held no key down)")))
            << "script " << id << ": " << error;
        EXPECT_LT(std::stoull(said[1].str()), 2 * kTapsEach) << "script " << id;
        ++stopped;
      }
    }
    EXPECT_LE(stopped, 1u);
    EXPECT_GE(played, before_the_other);
    auto ended = turns_exit_ms(home);
    ASSERT_TRUE(ended) << "the exit did not say how long it took";
    EXPECT_LE(*ended, kReadmeExitMs);
  }
}
