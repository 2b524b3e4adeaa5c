// The audio commands as the page calls them, through the dispatcher.

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "capture/platform/wasapi/fixture.h"
#include "capture/platform/wasapi_audio.h"
#include "capture/platform/wasapi_streams.h"
#include "shell/dispatch.h"

using namespace vedur;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<os::shell::Answer> answer;
};

os::shell::Answer call(const std::string& name, json args) {
  auto core = std::make_shared<os::shell::AppCore>();
  core->self = core;
  auto out = std::make_shared<Outcome>();
  os::shell::CommandRequest r;
  r.name = name;
  r.payload = std::move(args);
  r.app = os::shell::AppHandle(core);
  r.responder = os::shell::Responder(r.name, [out](os::shell::Answer a) {
    {
      std::lock_guard lock(out->mutex);
      out->answer = std::move(a);
    }
    out->cv.notify_all();
  });
  EXPECT_TRUE(shell::dispatch_command(std::move(r))) << name;
  std::unique_lock lock(out->mutex);
  out->cv.wait_for(lock, test::kPatience, [&] { return out->answer.has_value(); });
  return out->answer.value_or(os::shell::Answer{os::shell::Answer::Kind::Reject, "\"none\"", {}});
}

class AudioCommands : public test::WasapiFixture {
 protected:
  void TearDown() override {
    capture::platform::stop_native_audio_session();
    capture::platform::set_clip_mic(std::nullopt);
    settle();
    WasapiFixture::TearDown();
  }
};

}  // namespace

TEST_F(AudioCommands, StartStopErrorAndClipMic) {
  using Kind = os::shell::Answer::Kind;
  auto none = call("get_native_audio_error", json::object());
  EXPECT_EQ(none.kind, Kind::Json);
  EXPECT_EQ(none.json, "null");

  // A port that does not fit rejects before anything starts.
  auto bad_port = call("start_native_audio", {{"targetId", "monitor:1"}, {"ip", "127.0.0.1"},
                                              {"port", 65536}, {"ssrc", 1}, {"payloadType", 111}});
  EXPECT_EQ(bad_port.kind, Kind::Reject);
  EXPECT_EQ(core::running_threads(), 0u);

  // A stream that cannot start its sender ends by itself; its text is what the page reads.
  auto started = call("start_native_audio", {{"targetId", "monitor:1"}, {"ip", "::1::2"},
                                             {"port", 5004}, {"ssrc", 1}, {"payloadType", 111}});
  EXPECT_EQ(started.kind, Kind::Json);
  EXPECT_EQ(started.json, "null");
  std::optional<std::string> text;
  ASSERT_TRUE(test::eventually([&] {
    auto a = call("get_native_audio_error", json::object());
    if (a.json != "null") text = json::parse(a.json).get<std::string>();
    return text.has_value();
  }));
  EXPECT_TRUE(text->starts_with("Bad dest addr: ")) << *text;
  EXPECT_EQ(call("stop_native_audio", json::object()).json, "null");

  EXPECT_EQ(call("set_clip_mic", {{"label", "  USB Mic "}}).json, "null");
  EXPECT_EQ(capture::platform::clip_mic_label(), "USB Mic");
  EXPECT_EQ(call("set_clip_mic", {{"label", nullptr}}).json, "null");
  EXPECT_EQ(capture::platform::clip_mic_label(), std::nullopt);
  EXPECT_EQ(call("set_clip_mic", json::object()).json, "null");
}
