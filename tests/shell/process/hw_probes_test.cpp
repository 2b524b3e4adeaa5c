// The codec choice and the temporal-SVC flag asked of the real program over its control socket:
// every form of `share`, on the built-in NVIDIA machine and on an AMD machine from a scenario
// file, with each probe run once for the life of the process.

#include <gtest/gtest.h>

#include <fstream>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

std::string rejection(const json& reply) {
  EXPECT_EQ(reply["type"], "reject") << reply.dump();
  return reply.value("error", json("")).get<std::string>();
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(VedurProcessProbes, NvidiaAnswersAv1AndL1T3ForEveryFormOfShare) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless"});
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(value(client.call("detect_hw_video_codec")), "av1");
    EXPECT_EQ(value(client.call("detect_hw_video_codec", {{"share", nullptr}})), "av1");
    EXPECT_EQ(value(client.call("detect_hw_video_codec", {{"share", true}})), "av1");
    EXPECT_EQ(value(client.call("detect_hw_video_codec", {{"share", false}})), "av1");
    EXPECT_EQ(rejection(client.call("detect_hw_video_codec", {{"share", "true"}})),
              "invalid args `share` for command `detect_hw_video_codec`: invalid type: string \"true\", "
              "expected a boolean");
    EXPECT_EQ(rejection(client.call("detect_hw_video_codec", {{"share", 1}})),
              "invalid args `share` for command `detect_hw_video_codec`: invalid type: integer `1`, "
              "expected a boolean");
    EXPECT_EQ(value(client.call("encoder_temporal_svc_enabled")), true);
    EXPECT_EQ(value(client.call("encoder_temporal_svc_enabled")), true);
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
  }
  EXPECT_EQ(vedur.wait(), 0);
  const std::string log = slurp(home.log_file());
  EXPECT_EQ(count(log, "[app_lib::capture::commands][INFO] [NativeCapture] Detected best hardware codec: av1 (cached)"),
            1u)
      << log;
  EXPECT_EQ(count(log, "[app_lib::capture::commands][INFO] [NativeCapture] Temporal-SVC probe: NVENC AV1 support=1 "
                       "max_layers=3 \u2192 L1T3 active"),
            1u)
      << log;
}

// The AMF pick itself (64 pictures of 720p AV1 within the waits the program gives them) is
// proved in-process on a slowed clock; through the program it runs on an AMD encoder without
// temporal layers, which it refuses whatever the machine's speed, so the share stays in H.264
// and the refusal is logged once.
TEST(VedurProcessProbes, AmdWithoutLayeredAv1SharesInH264AfterThePick) {
  VedurHome home;
  const auto scenario = home.root / "amd.json";
  std::ofstream(scenario) << R"({"gpu": {"description": "AMD Radeon RX 7800 XT", "vendorId": 4098,
                                          "amf": {"temporalLayers": 1},
                                          "mfEncoders": [{"codec": "av1", "vendorId": 4098}]}})";
  VedurProcess vedur(home, {"--headless", "--scenario", scenario.string()});
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(value(client.call("encoder_temporal_svc_enabled")), false);
    EXPECT_EQ(value(client.call("detect_hw_video_codec")), "h264");
    EXPECT_EQ(value(client.call("detect_hw_video_codec", {{"share", true}})), "h264");
    EXPECT_EQ(value(client.call("encoder_temporal_svc_enabled")), false);
    EXPECT_EQ(value(client.call("detect_hw_video_codec", {{"share", true}})), "h264");
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
  }
  EXPECT_EQ(vedur.wait(), 0);
  const std::string log = slurp(home.log_file());
  EXPECT_EQ(count(log, "[NativeCapture] AV1 pick: AMF AV1 not used ("), 1u) << log;
  EXPECT_EQ(count(log, "[NativeCapture] Detected best hardware codec: h264 (cached)"), 1u) << log;
}
