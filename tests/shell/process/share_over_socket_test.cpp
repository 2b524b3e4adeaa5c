// A share started over the control socket of the real program, streaming its built-in desktop's
// game window to the independent media server on loopback: the server decodes what arrives, the
// statistics read over the socket describe the share, and the stop ends it. Once a share has
// stopped, its log tells what became of the frames it encoded: each one was sent or counted as
// not sent, and every frame sent reached the receiver, with RTP timestamps that only grow.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/base64.h"
#include "loopback_udp.h"
#include "media_server.h"
#include "support/share_end_line.h"
#include "support/wait.h"
#include "vedur_process.h"

using namespace vedur::testing;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

std::string base64(const std::vector<uint8_t>& bytes) { return vedur::core::base64_encode(bytes); }

std::vector<uint8_t> key(uint8_t seed) {
  std::vector<uint8_t> m(30);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed * 53 + i * 7 + 1);
  return m;
}

// An encrypted H.264 share's streams: main and RTX SSRCs, and the seed of its two keys (media
// with `key_seed`, feedback with the next).
struct EncryptedShare {
  uint32_t main = 0;
  uint32_t rtx = 0;
  uint8_t key_seed = 0;
};

// The media server that receives the share: it unprotects the media and protects its feedback.
vedur_peers::MediaServerConfig server_for(const EncryptedShare& share) {
  vedur_peers::MediaServerConfig config;
  config.codec = vedur_peers::StreamDecoder::Codec::H264;
  config.main = {share.main, share.rtx};
  config.twcc_ext_id = 3;
  config.media_key = key(share.key_seed);
  config.feedback_key = key(uint8_t(share.key_seed + 1));
  return config;
}

// start_native_capture of `target` at 1280 x 720, 30 fps, 2 Mbit/s, to the server.
json start_encrypted_share(ControlClient& client, const EncryptedShare& share, const std::string& target,
                           uint16_t port, bool h264_baseline) {
  return client.call(
      "start_native_capture",
      {{"targetId", target},     {"ip", "127.0.0.1"},             {"port", port},
       {"ssrc", share.main},     {"payloadType", 96},             {"bitrateBps", 2'000'000},
       {"maxWidth", 1280},       {"maxHeight", 720},              {"fps", 30},
       {"codec", "h264"},        {"h264Baseline", h264_baseline}, {"svc", false},
       {"rtxSsrc", share.rtx},   {"rtxPt", 97},                   {"srtpSendKey", base64(key(share.key_seed))},
       {"srtpRecvKey", base64(key(uint8_t(share.key_seed + 1)))}});
}

// The targets of the built-in desktop a share can move between: the game window, and a
// monitor (whose picture moves with the game on it).
struct ShareTargets {
  std::string game;
  std::string monitor;
};
ShareTargets share_targets(ControlClient& client) {
  ShareTargets t;
  for (const auto& target : value(client.call("list_capture_targets"))) {
    const std::string id = target["id"];
    if (target["name"].get<std::string>().rfind("League of Legends (TM) Client", 0) == 0) t.game = id;
    if (t.monitor.empty() && id.rfind("monitor:", 0) == 0) t.monitor = id;
  }
  return t;
}

// Polls the statistics until `done` holds for them; the last ones read.
json stats_when(ControlClient& client, const std::function<bool(const json&)>& done) {
  json stats;
  (void)vedur::test::eventually([&] {
    stats = value(client.call("get_native_capture_stats"));
    return stats.is_object() && done(stats);
  });
  return stats;
}

// Waits for the log record of the share's end: every frame it encoded was sent or not sent,
// each one not sent under its one cause.
std::optional<vedur::test::ShareEndLine> share_end(ControlClient& client) {
  while (auto e = client.event("log://log")) {
    const std::string message = (*e)["payload"]["message"];
    auto end = vedur::test::read_share_end(message);
    if (!end) continue;
    EXPECT_TRUE(end->adds_up()) << message;
    return end;
  }
  ADD_FAILURE() << "no log record of the share's end";
  return std::nullopt;
}

// Every frame the share encoded was sent or counted as not sent, and every frame sent reached
// the receiver, which counted `received` frames (by RTP timestamp or marker). `lost` is what it
// may have lost on the way: datagrams its socket dropped, sequence numbers that never came. A
// datagram lost shows there; a frame the program never sent shows nowhere, so the counts must
// meet exactly when nothing was lost.
void expect_every_frame_arrived(const vedur::test::ShareEndLine& end, uint64_t received, uint64_t lost) {
  EXPECT_EQ(end.encoded, end.sent + end.not_sent)
      << "frames encoded, sent and not sent: " << end.encoded << ", " << end.sent << ", " << end.not_sent;
  EXPECT_LE(received, end.sent) << "more frames arrived than were sent";
  EXPECT_GE(received + lost, end.sent) << received << " of " << end.sent << " frames sent arrived, and " << lost
                                       << " datagrams were lost on the way";
}

// What the media server received of the share's main stream once the share has stopped: every
// frame sent, in sequence order with timestamps that only grow (none repeated from the frame
// before), and each frame ended by its marker.
void expect_the_server_received_every_frame(ControlClient& client, const vedur_peers::MediaServer& server,
                                            uint32_t ssrc) {
  ASSERT_TRUE(server.drain(vedur::test::kPatience));
  const auto end = share_end(client);
  ASSERT_TRUE(end);
  const vedur_peers::WireSummary wire = server.wire(ssrc);
  const uint64_t lost = server.dropped_datagrams() + wire.missing;
  expect_every_frame_arrived(*end, wire.frames, lost);
  if (lost == 0) {
    EXPECT_EQ(wire.markers, wire.frames) << "each frame ends with the marker";
  }
  for (const auto& fault : wire.order_faults) ADD_FAILURE() << fault;
}

}  // namespace

TEST(VedurProcessShare, StartsAShareOfTheBuiltInDesktopReadsItsStatisticsAndStopsIt) {
  const EncryptedShare share{0x7001, 0x7002, 1};
  vedur_peers::MediaServer server(server_for(share));

  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  {
    ControlClient client(home.control_socket());
    const std::string game = share_targets(client).game;
    ASSERT_FALSE(game.empty());
    const json started = start_encrypted_share(client, share, game, server.port(), false);
    ASSERT_EQ(started["type"], "resolve") << started.dump();
    ASSERT_TRUE(server.wait_until([](const auto&, const auto& f) { return f.size() >= 20; }, vedur::test::kPatience))
        << "frames decoded: " << server.counts().frames_decoded
        << ", error: " << client.call("get_native_capture_error").dump();

    const json stats = client.call("get_native_capture_stats");
    ASSERT_EQ(stats["type"], "resolve") << stats.dump();
    const json& s = stats["value"];
    EXPECT_EQ(s["codec"], "H264") << s.dump();
    EXPECT_EQ(s["width"], 1280);
    EXPECT_EQ(s["height"], 720);
    EXPECT_GE(s["frames_encoded"].get<uint64_t>(), 20u);
    EXPECT_EQ(s["pli"], 0) << "the server asked for no keyframe";

    const json stopped = client.call("stop_native_capture_sync");
    ASSERT_EQ(stopped["type"], "resolve") << stopped.dump();
    // The statistics are gone with the share; the log tells what became of its frames, and the
    // server has every one that was sent.
    expect_the_server_received_every_frame(client, server, share.main);
    EXPECT_GT(server.counts().frames_decoded, 0u);
    const auto n = server.counts();
    EXPECT_EQ(client.call("get_native_capture_stats")["value"], json()) << "no share, no statistics";
    EXPECT_EQ(n.decode_errors + n.depacketise_errors + n.srtp_failures + n.srtcp_failures, 0u);
    for (const auto& f : server.frames(share.main)) {
      EXPECT_EQ(f.width, 1280);
      EXPECT_EQ(f.height, 720);
    }
    EXPECT_TRUE(client.events_so_far("native-capture-stopped").empty()) << "a stop asked for is not announced";
    // Once the server has taken in what was on its way, nothing more comes.
    const uint64_t media = server.counts().media_packets;
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(vedur::test::eventually([&] { return server.drained(); }));
    EXPECT_EQ(server.counts().media_packets, media) << "nothing is sent after the stop";
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
}

// Shares each replaced by the next start, each to a media server of its own: every share's end
// is logged once, with its own counts (those of the frames its server received), whichever share
// the statistics belong to by then; the page's statistics are the newest share's.
TEST(VedurProcessShare, EachShareReplacedByTheNextLogsItsOwnEnd) {
  const EncryptedShare shares[] = {{0x7201, 0x7202, 5}, {0x7211, 0x7212, 7}, {0x7221, 0x7222, 9}};
  std::vector<std::unique_ptr<vedur_peers::MediaServer>> servers;
  for (const auto& share : shares) servers.push_back(std::make_unique<vedur_peers::MediaServer>(server_for(share)));

  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  {
    ControlClient client(home.control_socket());
    const std::string game = share_targets(client).game;
    ASSERT_FALSE(game.empty());
    for (size_t i = 0; i < std::size(shares); ++i) {
      SCOPED_TRACE(i);
      // The start replaces the share before it.
      const json started = start_encrypted_share(client, shares[i], game, servers[i]->port(), false);
      ASSERT_EQ(started["type"], "resolve") << started.dump();
      const size_t frames = 10 * (i + 1);
      ASSERT_TRUE(servers[i]->wait_until([&](const auto&, const auto& f) { return f.size() >= frames; },
                                         vedur::test::kPatience))
          << "frames decoded: " << servers[i]->counts().frames_decoded
          << ", error: " << client.call("get_native_capture_error").dump();
    }
    ASSERT_EQ(client.call("stop_native_capture_sync")["type"], "resolve");

    // One end per share; the shares may end in any order, so each end is matched to the server
    // whose frames it accounts for.
    std::vector<vedur::test::ShareEndLine> ends;
    for (size_t i = 0; i < std::size(shares); ++i) {
      auto end = share_end(client);
      ASSERT_TRUE(end) << "the end of " << i << " share(s) of " << std::size(shares) << " was logged";
      ends.push_back(*end);
    }
    struct Received {
      uint64_t frames = 0;
      uint64_t lost = 0;
    };
    std::vector<Received> received;
    for (size_t i = 0; i < std::size(shares); ++i) {
      ASSERT_TRUE(servers[i]->drain(vedur::test::kPatience));
      const vedur_peers::WireSummary wire = servers[i]->wire(shares[i].main);
      received.push_back({wire.frames, servers[i]->dropped_datagrams() + wire.missing});
      for (const auto& fault : wire.order_faults) ADD_FAILURE() << fault;
    }
    const auto by_sent = [](const auto& a, const auto& b) { return a.sent < b.sent; };
    std::sort(ends.begin(), ends.end(), by_sent);
    std::sort(received.begin(), received.end(), [](const Received& a, const Received& b) { return a.frames < b.frames; });
    for (size_t i = 0; i < ends.size(); ++i) {
      SCOPED_TRACE(i);
      expect_every_frame_arrived(ends[i], received[i].frames, received[i].lost);
    }
    EXPECT_EQ(client.call("get_native_capture_stats")["value"], json()) << "the last share took its statistics along";
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  // Once each, and no more.
  const std::string log = slurp(home.log_file());
  size_t lines = 0;
  for (size_t at = log.find("[NativeCapture] Share ended: "); at != std::string::npos;
       at = log.find("[NativeCapture] Share ended: ", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, std::size(shares)) << log;
}

// An encrypted share of the baseline profile: what the statistics say of it is what the media
// server found on the wire (libsrtp2 unprotected every packet; the sequence parameter sets name
// the constrained baseline profile), and the count of captured frames goes on after the share
// moved to another target.
TEST(VedurProcessShare, AnSrtpBaselineShareReportsWhatTheWireCarriesAndCountsCapturesAcrossASwitch) {
  const EncryptedShare share{0x7101, 0x7102, 3};
  vedur_peers::MediaServer server(server_for(share));

  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  {
    ControlClient client(home.control_socket());
    const ShareTargets targets = share_targets(client);
    ASSERT_FALSE(targets.game.empty());
    ASSERT_FALSE(targets.monitor.empty());
    const json started = start_encrypted_share(client, share, targets.game, server.port(), true);
    ASSERT_EQ(started["type"], "resolve") << started.dump();
    ASSERT_TRUE(server.wait_until([](const auto&, const auto& f) { return f.size() >= 20; }, vedur::test::kPatience))
        << "frames decoded: " << server.counts().frames_decoded
        << ", error: " << client.call("get_native_capture_error").dump();

    const json stats = value(client.call("get_native_capture_stats"));
    EXPECT_EQ(stats["srtp_on"], true) << stats.dump();
    EXPECT_EQ(stats["codec"], "H264");
    EXPECT_EQ(stats["profile"], "ConstrainedBaseline") << stats.dump();
    const auto wire = server.counts();
    EXPECT_GT(wire.media_packets, 0u);
    EXPECT_EQ(wire.srtp_failures + wire.srtcp_failures + wire.unknown, 0u) << "every packet was SRTP";
    size_t parameter_sets = 0;
    for (const auto& f : server.frames(share.main)) {
      if (f.sps_profile_idc < 0) continue;
      ++parameter_sets;
      EXPECT_EQ(f.sps_profile_idc, 66) << "baseline";
      EXPECT_NE(f.sps_constraint_flags & 0x40, 0) << "constrained (constraint_set1_flag)";
    }
    EXPECT_GE(parameter_sets, 1u) << "the first keyframe carries its sequence parameter set";

    // To the monitor and back to the game: the counter goes on after each switch.
    for (const std::string& to : {targets.monitor, targets.game}) {
      SCOPED_TRACE(to);
      ASSERT_EQ(client.call("switch_capture_target", {{"targetId", to}})["type"], "resolve");
      const auto switched = client.event("native-capture-target-switched");
      ASSERT_TRUE(switched) << "error: " << client.call("get_native_capture_error").dump();
      EXPECT_NE(switched->dump().find(to), std::string::npos) << switched->dump();
      const uint64_t at_switch = value(client.call("get_native_capture_stats"))["wgc_frames"].get<uint64_t>();
      const json later =
          stats_when(client, [&](const json& s) { return s["wgc_frames"].get<uint64_t>() >= at_switch + 30; });
      EXPECT_GE(later["wgc_frames"].get<uint64_t>(), at_switch + 30) << later.dump();
      EXPECT_EQ(later["srtp_on"], true);
      EXPECT_EQ(later["profile"], "ConstrainedBaseline");
    }

    ASSERT_EQ(client.call("stop_native_capture_sync")["type"], "resolve");
    expect_the_server_received_every_frame(client, server, share.main);  // across both switches
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
}

// The README's walk-through: a share in the clear to scripts/rtp-watch, which counts what
// arrives as an independent receiver would, and prints its totals when interrupted (Ctrl+C).
TEST(VedurProcessShare, TheReadmeWalkThroughReachesTheRtpWatchScript) {
  const std::string script = std::string(VEDUR_FIXTURES) + "/../../scripts/rtp-watch";
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const pid_t watcher = ::fork();
  ASSERT_GE(watcher, 0);
  if (watcher == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    const int nothing = ::open("/dev/null", O_RDONLY);  // no input of the test's
    if (nothing >= 0) ::dup2(nothing, STDIN_FILENO);
    ::signal(SIGINT, SIG_DFL);  // Python turns it into KeyboardInterrupt only when not ignored
    ::execlp("python3", "python3", script.c_str(), "--port", "0", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::fdopen(out[0], "r"), ::fclose);
  ASSERT_NE(pipe, nullptr);
  // Ended (and waited for) on every way out.
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reap{watcher};
  FILE* watch = pipe.get();
  char line[512];
  ASSERT_NE(std::fgets(line, sizeof line, watch), nullptr);
  const std::string first = line;
  ASSERT_EQ(first.rfind("listening on udp 127.0.0.1:", 0), 0u) << first;
  const int port = std::stoi(first.substr(first.rfind(':') + 1));

  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  std::optional<vedur::test::ShareEndLine> end;
  {
    ControlClient client(home.control_socket());
    const std::string game = share_targets(client).game;
    ASSERT_FALSE(game.empty());
    const json started = client.call(
        "start_native_capture",
        {{"targetId", game}, {"ip", "127.0.0.1"}, {"port", port}, {"ssrc", 1111}, {"payloadType", 96},
         {"bitrateBps", 2'000'000}, {"maxWidth", 1280}, {"maxHeight", 720}, {"fps", 30}, {"codec", "h264"},
         {"h264Baseline", false}, {"svc", false}, {"rtxSsrc", 1112}, {"rtxPt", 97}});
    ASSERT_EQ(started["type"], "resolve") << started.dump();
    // The share starts on its own thread: until it runs there are no statistics.
    json stats;
    EXPECT_TRUE(vedur::test::eventually([&] {
      stats = client.call("get_native_capture_stats")["value"];
      return stats.is_object() && stats.value("frames_encoded", 0) >= 30;
    })) << stats.dump() << client.call("get_native_capture_error").dump();
    EXPECT_EQ(stats.value("srtp_on", json()), false) << stats.dump();
    EXPECT_EQ(client.call("stop_native_capture_sync")["type"], "resolve");
    end = share_end(client);
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  ASSERT_TRUE(end);
  // Everything sent is in the watcher's socket by now; interrupted, it reads what waits there
  // and prints its totals.
  const uint64_t dropped = vedur_peers::loopback_udp_drops(false, uint16_t(port));
  ::kill(watcher, SIGINT);
  std::string output;
  while (std::fgets(line, sizeof line, watch)) output += line;
  // "total ssrc 1111 pt 96: N packets, F frames, B bytes, L lost"
  const auto at = output.find("total ssrc 1111 pt 96: ");
  ASSERT_NE(at, std::string::npos) << output;
  unsigned long packets = 0, frames = 0, bytes = 0, lost = 0;
  ASSERT_EQ(std::sscanf(output.c_str() + at, "total ssrc 1111 pt 96: %lu packets, %lu frames, %lu bytes, %lu lost",
                        &packets, &frames, &bytes, &lost),
            4)
      << output;
  EXPECT_GE(end->encoded, 30u);
  // The watcher counts a frame by its marker: a datagram lost on the way may take one with it.
  expect_every_frame_arrived(*end, frames, dropped + lost);
  EXPECT_GT(packets, frames) << output;
  EXPECT_NE(output.find(" frames/s, "), std::string::npos) << output;
}

namespace {

// A UDP port on loopback that takes whatever is sent to it and reads none of it.
class UdpPort {
 public:
  UdpPort() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no UDP port on loopback: " << std::strerror(errno);
      return;
    }
    port_ = ntohs(a.sin_port);
  }
  ~UdpPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  UdpPort(const UdpPort&) = delete;
  UdpPort& operator=(const UdpPort&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// The arguments of an H.264 share in the clear of the game window to `port`.
json clear_share_args(const std::string& game, uint16_t port, uint32_t ssrc) {
  return {{"targetId", game}, {"ip", "127.0.0.1"},       {"port", port},         {"ssrc", ssrc},
          {"payloadType", 96}, {"bitrateBps", 2'000'000}, {"maxWidth", 1280},    {"maxHeight", 720},
          {"fps", 30},         {"codec", "h264"},         {"h264Baseline", false}, {"svc", false},
          {"rtxSsrc", ssrc + 1}, {"rtxPt", 97}};
}

// The share ends the log holds once the program has ended.
struct LoggedEnds {
  std::vector<vedur::test::ShareEndLine> ended;
  std::vector<std::string> never_began;
};
LoggedEnds logged_ends(const VedurHome& home) {
  const std::string log = slurp(home.log_file());
  return {vedur::test::share_ends_in(log), vedur::test::shares_never_begun_in(log)};
}

void expect_each_adds_up(const std::vector<vedur::test::ShareEndLine>& ends) {
  for (const auto& e : ends) EXPECT_TRUE(e.adds_up()) << e.text;
}

// Waits for the end line of the share on `client`'s log events: none when none came while the
// program ran.
std::optional<vedur::test::ShareEndLine> next_share_end(ControlClient& client) {
  while (auto e = client.event("log://log")) {
    if (auto end = vedur::test::read_share_end((*e)["payload"]["message"])) return end;
  }
  return std::nullopt;
}

}  // namespace

// Starts one after the other, each replacing the share before it, most of them before its
// set-up finished, and a stop: every start answered null is a share that began, and each one
// logs its end once, with counts that add up.
TEST(VedurProcessShare, TenBackToBackStartsAndAStopLogTenEndLines) {
  UdpPort sink;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  {
    ControlClient client(home.control_socket());
    const std::string game = share_targets(client).game;
    ASSERT_FALSE(game.empty());
    for (uint32_t i = 0; i < 10; ++i) {
      const json started = client.call("start_native_capture", clear_share_args(game, sink.port(), 0x7300 + 2 * i));
      ASSERT_EQ(started, (json{{"type", "resolve"}, {"id", started["id"]}, {"value", nullptr}})) << i;
    }
    ASSERT_EQ(client.call("stop_native_capture_sync")["type"], "resolve");
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  const LoggedEnds ends = logged_ends(home);
  EXPECT_EQ(ends.ended.size(), 10u);
  EXPECT_TRUE(ends.never_began.empty()) << ends.never_began.front();
  expect_each_adds_up(ends.ended);
}

// A share whose network thread the system refuses never began: it says so, with the reason the
// page reads and hears, and logs no end of a share.
TEST(VedurProcessShare, AStartWhoseNetworkThreadCannotStartLogsThatItNeverBegan) {
  UdpPort sink;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", R"x([{"call":"CreateThread(net-sender)"}])x"}});
  {
    ControlClient client(home.control_socket());
    const std::string game = share_targets(client).game;
    ASSERT_FALSE(game.empty());
    ASSERT_EQ(value(client.call("start_native_capture", clear_share_args(game, sink.port(), 0x7400))), json());
    const auto stopped = client.event("native-capture-stopped");
    ASSERT_TRUE(stopped);
    const std::string reason = (*stopped)["payload"]["reason"];
    EXPECT_EQ(reason.rfind("net-sender thread: ", 0), 0u) << reason;
    EXPECT_EQ(value(client.call("get_native_capture_error")), reason);
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  const LoggedEnds ends = logged_ends(home);
  ASSERT_EQ(ends.never_began.size(), 1u);
  EXPECT_EQ(ends.never_began[0].rfind("net-sender thread: ", 0), 0u) << ends.never_began[0];
  EXPECT_TRUE(ends.ended.empty()) << ends.ended.front().text;
}

// The network stalls: its first send takes 8 s, far longer than the teardown waits for the
// network thread. The stop is answered without waiting for it; the frames still queued then are
// sent or dropped past their deadline, and only then does the share log its end, every frame
// it encoded accounted for.
TEST(VedurProcessShare, AShareStoppedOnAStalledNetworkLogsItsEndOnceEveryFrameIsSentOrDropped) {
  UdpPort sink;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"},
                     {{"VEDUR_FAULTS", R"([{"call":"udp::send","kind":"delay","delayMs":8000,"times":1}])"}});
  {
    ControlClient client(home.control_socket());
    const std::string game = share_targets(client).game;
    ASSERT_FALSE(game.empty());
    ASSERT_EQ(value(client.call("start_native_capture", clear_share_args(game, sink.port(), 0x7500))), json());
    // More frames than the network thread's queue holds, while its first send waits.
    stats_when(client, [](const json& s) { return s["frames_encoded"].get<uint64_t>() >= 12; });
    ASSERT_EQ(client.call("stop_native_capture_sync")["type"], "resolve");
    const auto end = next_share_end(client);
    ASSERT_TRUE(end) << "the share's end was logged";
    EXPECT_TRUE(end->adds_up()) << end->text;
    EXPECT_GE(end->encoded, 12u) << end->text;
    EXPECT_EQ(end->at_exit, 0u) << end->text;
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  EXPECT_EQ(logged_ends(home).ended.size(), 1u);
}

// The network hangs for good and the program exits with the share running: the exit stops
// waiting for the network thread, and the share's end still comes, naming the frames still
// queued then.
TEST(VedurProcessShare, AnExitWithTheNetworkHangingLogsTheEndWithTheFramesStillQueued) {
  UdpPort sink;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", R"([{"call":"udp::send","kind":"hang"}])"}});
  {
    ControlClient client(home.control_socket());
    const std::string game = share_targets(client).game;
    ASSERT_FALSE(game.empty());
    ASSERT_EQ(value(client.call("start_native_capture", clear_share_args(game, sink.port(), 0x7600))), json());
    stats_when(client, [](const json& s) { return s["frames_encoded"].get<uint64_t>() >= 12; });
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  const LoggedEnds ends = logged_ends(home);
  ASSERT_EQ(ends.ended.size(), 1u);
  const auto& end = ends.ended[0];
  EXPECT_TRUE(end.adds_up()) << end.text;
  EXPECT_GE(end.at_exit, 1u) << "the frame the hanging send holds, at least: " << end.text;
  EXPECT_EQ(end.sent, 0u) << end.text;
}

// Clients starting and stopping shares at once, their starts sent back to back without waiting:
// some starts are given up before their thread ran (a newer start or a stop came first), the
// others ran; a last start comes right before the exit, which stops it midway through its
// set-up. Every start answered null says how it went, once: an end line that adds up, or that it
// never began.
TEST(VedurProcessShare, StartsAndStopsFromSeveralClientsAtOnceEachLogOneLine) {
  UdpPort sink;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  size_t answered_null = 0;
  {
    ControlClient first(home.control_socket());
    const std::string game = share_targets(first).game;
    ASSERT_FALSE(game.empty());
    constexpr int kClients = 3;
    constexpr int kStarts = 6;
    std::vector<std::unique_ptr<ControlClient>> clients;
    for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<ControlClient>(home.control_socket()));
    std::vector<std::set<int>> starts(kClients), waiting(kClients);
    for (int i = 0; i < kStarts; ++i) {
      for (int c = 0; c < kClients; ++c) {
        const int id = clients[c]->send("start_native_capture",
                                        clear_share_args(game, sink.port(), 0x7700 + 0x40 * c + 2 * i));
        starts[c].insert(id);
        waiting[c].insert(id);
        if (i % 3 == 2) waiting[c].insert(clients[c]->send(c == 0 ? "stop_native_capture" : "stop_native_capture_sync"));
      }
    }
    for (int c = 0; c < kClients; ++c) {
      while (!waiting[c].empty()) {
        auto line = clients[c]->next_line(vedur::test::kPatience);
        ASSERT_TRUE(line) << "client " << c << " waits for " << waiting[c].size() << " answers";
        if ((*line)["type"] == "event" || !line->contains("id")) continue;
        const int id = (*line)["id"];
        waiting[c].erase(id);
        if (starts[c].count(id) && (*line)["type"] == "resolve" && (*line)["value"].is_null()) ++answered_null;
      }
    }
    EXPECT_EQ(answered_null, 3u * 6u) << "every start is answered null";
    // The last start and the exit, sent together: the start is answered null (and stopped by the
    // exit) or, when the exit overtook it, with the exit's text.
    const int last = first.send("start_native_capture", clear_share_args(game, sink.port(), 0x7800));
    std::set<int> owed{last, first.send("quit_now")};
    while (!owed.empty()) {
      auto line = first.next_line(vedur::test::kPatience);
      ASSERT_TRUE(line) << "the last start and the exit are answered";
      if ((*line)["type"] == "event" || !line->contains("id")) continue;
      const int id = (*line)["id"];
      owed.erase(id);
      if (id == last && (*line)["type"] == "resolve" && (*line)["value"].is_null()) ++answered_null;
    }
  }
  EXPECT_EQ(vedur.wait(), 0);
  const LoggedEnds ends = logged_ends(home);
  EXPECT_EQ(ends.ended.size() + ends.never_began.size(), answered_null);
  expect_each_adds_up(ends.ended);
  for (const auto& why : ends.never_began) {
    EXPECT_EQ(why, "a newer start or a stop gave it up before its thread could start");
  }
}
