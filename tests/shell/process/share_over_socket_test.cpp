// A share started over the control socket of the real program, streaming its built-in desktop's
// game window to the independent media server on loopback: the server decodes what arrives, the
// statistics read over the socket agree with what it counted, and the stop ends the share.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <utility>

#include "core/base64.h"
#include "media_server.h"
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

}  // namespace

TEST(VedurProcessShare, StartsAShareOfTheBuiltInDesktopReadsItsStatisticsAndStopsIt) {
  constexpr uint32_t kMain = 0x7001, kRtx = 0x7002;
  vedur_peers::MediaServerConfig config;
  config.codec = vedur_peers::StreamDecoder::Codec::H264;
  config.main = {kMain, kRtx};
  config.twcc_ext_id = 3;
  config.media_key = key(1);
  config.feedback_key = key(2);
  vedur_peers::MediaServer server(config);

  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  {
    ControlClient client(home.control_socket());
    const json targets = client.call("list_capture_targets");
    ASSERT_EQ(targets["type"], "resolve") << targets.dump();
    std::string game;
    for (const auto& t : targets["value"]) {
      if (t["name"].get<std::string>().rfind("League of Legends (TM) Client", 0) == 0) game = t["id"];
    }
    ASSERT_FALSE(game.empty()) << targets.dump();
    const json started = client.call(
        "start_native_capture",
        {{"targetId", game},      {"ip", "127.0.0.1"},          {"port", server.port()},
         {"ssrc", kMain},         {"payloadType", 96},          {"bitrateBps", 2'000'000},
         {"maxWidth", 1280},      {"maxHeight", 720},           {"fps", 30},
         {"codec", "h264"},       {"h264Baseline", false},      {"svc", false},
         {"rtxSsrc", kRtx},       {"rtxPt", 97},                {"srtpSendKey", base64(key(1))},
         {"srtpRecvKey", base64(key(2))}});
    ASSERT_EQ(started["type"], "resolve") << started.dump();
    ASSERT_TRUE(server.wait_until([](const auto&, const auto& f) { return f.size() >= 20; }, 30s))
        << "frames decoded: " << server.counts().frames_decoded
        << ", error: " << client.call("get_native_capture_error").dump();

    const json stats = client.call("get_native_capture_stats");
    ASSERT_EQ(stats["type"], "resolve") << stats.dump();
    const json& s = stats["value"];
    EXPECT_EQ(s["codec"], "H264") << s.dump();
    EXPECT_EQ(s["width"], 1280);
    EXPECT_EQ(s["height"], 720);
    const uint64_t encoded = s["frames_encoded"].get<uint64_t>();
    EXPECT_GE(encoded, 20u);
    EXPECT_EQ(s["pli"], 0) << "the server asked for no keyframe";

    const json stopped = client.call("stop_native_capture_sync");
    ASSERT_EQ(stopped["type"], "resolve") << stopped.dump();
    // Every frame the statistics counted arrives and decodes (but for those still queued for
    // the network at the stop: at most a full frame channel of 8 and the one being sent); the
    // statistics are gone with the share.
    EXPECT_TRUE(vedur::test::eventually([&] { return server.counts().frames_decoded + 9 >= encoded; }))
        << server.counts().frames_decoded << " of " << encoded;
    const auto n = server.counts();
    EXPECT_EQ(client.call("get_native_capture_stats")["value"], json()) << "no share, no statistics";
    EXPECT_EQ(n.decode_errors + n.depacketise_errors + n.srtp_failures + n.srtcp_failures, 0u);
    for (const auto& f : server.frames(kMain)) {
      EXPECT_EQ(f.width, 1280);
      EXPECT_EQ(f.height, 720);
    }
    EXPECT_TRUE(client.events_so_far("native-capture-stopped").empty()) << "a stop asked for is not announced";
    // Once the server has read what was on its way, nothing more comes.
    uint64_t media = server.counts().media_packets;
    ASSERT_TRUE(vedur::test::eventually([&] {
      std::this_thread::sleep_for(300ms);
      const uint64_t before = std::exchange(media, server.counts().media_packets);
      return before == media;
    }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(server.counts().media_packets, media) << "nothing is sent after the stop";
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
  std::string output;
  {
    ControlClient client(home.control_socket());
    std::string game;
    const json targets = client.call("list_capture_targets");
    for (const auto& t : targets["value"]) {
      if (t["name"].get<std::string>().rfind("League of Legends (TM) Client", 0) == 0) game = t["id"];
    }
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
    client.call("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  ::kill(watcher, SIGINT);
  while (std::fgets(line, sizeof line, watch)) output += line;
  // "total ssrc 1111 pt 96: N packets, F frames, B bytes"
  const auto at = output.find("total ssrc 1111 pt 96: ");
  ASSERT_NE(at, std::string::npos) << output;
  unsigned long packets = 0, frames = 0, bytes = 0;
  ASSERT_EQ(std::sscanf(output.c_str() + at, "total ssrc 1111 pt 96: %lu packets, %lu frames, %lu bytes", &packets,
                        &frames, &bytes),
            3)
      << output;
  EXPECT_GE(frames, 20u) << output;
  EXPECT_GT(packets, frames) << output;
  EXPECT_NE(output.find(" frames/s, "), std::string::npos) << output;
}
