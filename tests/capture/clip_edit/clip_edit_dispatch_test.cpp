// trim_clip and mix_clip_audio through the real dispatcher: the raw body and the headers of the
// request reach the command, the answer is raw bytes, and any other body is refused.

#include <condition_variable>
#include <mutex>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/clip_edit/fmp4_builder.h"
#include "capture/clips/clip_memory.h"
#include "os/shell/app.h"
#include "shell/dispatch.h"
#include "support/dispatched_answer.h"
#include "support/wait.h"

namespace vedur::capture::clips {
namespace {

struct ClipEditOutcome {
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<os::shell::Answer> answer;
  uint64_t in_use_when_answered = 0;  // the program's clip memory in use as the answer came
};

os::shell::Answer clip_edit_call(const std::string& name, os::shell::Payload payload, os::shell::Headers headers,
                                 uint64_t* in_use_when_answered = nullptr) {
  auto core = std::make_shared<os::shell::AppCore>();
  core->self = core;
  auto out = std::make_shared<ClipEditOutcome>();
  os::shell::CommandRequest r;
  r.name = name;
  r.payload = std::move(payload);
  r.headers = std::move(headers);
  r.app = os::shell::AppHandle(core);
  r.responder = os::shell::Responder(name, [out](os::shell::Answer a) {
    const uint64_t in_use = ClipMemory::global().in_use();
    std::lock_guard lock(out->mutex);
    out->answer = std::move(a);
    out->in_use_when_answered = in_use;
    out->cv.notify_all();
  });
  EXPECT_TRUE(shell::dispatch_command(std::move(r)));
  std::unique_lock lock(out->mutex);
  EXPECT_TRUE(out->cv.wait_for(lock, vedur::test::kPatience, [&] { return out->answer.has_value(); }));
  if (in_use_when_answered) *in_use_when_answered = out->in_use_when_answered;
  // Taken out, not copied: the responder (and the outcome with it) lives on in the command's job
  // a moment after the answer, and a copy left there would hold the new clip's share until then.
  if (!out->answer) return os::shell::Answer{os::shell::Answer::Kind::Reject, "\"no answer\"", {}};
  return *std::exchange(out->answer, std::nullopt);
}

fx::Buf dispatch_clip() {
  std::vector<fx::Track> tracks = {{.id = 1, .timescale = 1000000, .duration = 2000000, .trex_duration = 33333},
                                   {.id = 2, .video = false, .name = "Game", .timescale = 48000, .duration = 96000}};
  fx::Buf f = fx::cat({fx::ftyp(), fx::moov(tracks, 1000, 2000)});
  for (uint32_t i = 0; i < 2; ++i) {
    f = fx::cat({f, fx::fragment(i + 1, {{.track = 1, .decode = i * 1000000ull, .samples = {fx::Buf(4, 1)}},
                                         {.track = 2, .decode = i * 48000ull, .sample_duration = 960,
                                          .samples = {fx::Buf(3, 2)}}})});
  }
  return f;
}

TEST(ClipEditCommands, RawBodyAndHeadersThroughTheDispatcher) {
  const fx::Buf clip = dispatch_clip();
  struct Case {
    const char* command;
    os::shell::Payload payload;
    os::shell::Headers headers;
    const char* rejection;  // null: answered with bytes
  };
  const std::vector<Case> cases = {
      {"trim_clip", clip, {{"x-start-ms", "1000"}, {"x-end-ms", "2000"}}, nullptr},
      {"trim_clip", nlohmann::json::object({{"x-start-ms", "0"}}), {{"x-start-ms", "0"}, {"x-end-ms", "9"}},
       "expected a raw body"},
      {"trim_clip", clip, {{"x-end-ms", "2000"}}, "missing/invalid x-start-ms header"},
      {"mix_clip_audio", clip, {{"x-keep", "1"}}, nullptr},
      {"mix_clip_audio", nlohmann::json::array(), {{"x-keep", "1"}}, "expected a raw body"},
      {"mix_clip_audio", clip, {}, "missing x-keep header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + std::string(" ") + (c.rejection ? c.rejection : "ok"));
    const uint64_t in_use = ClipMemory::global().in_use();
    uint64_t in_use_when_answered = 0;
    auto a = clip_edit_call(c.command, c.payload, c.headers, &in_use_when_answered);
    if (c.rejection != nullptr) {
      ASSERT_EQ(a.kind, os::shell::Answer::Kind::Reject);
      EXPECT_EQ(nlohmann::json::parse(a.json), c.rejection);
      EXPECT_EQ(in_use_when_answered, in_use) << "a refused edit's share goes back before it is answered";
      continue;
    }
    ASSERT_EQ(a.kind, os::shell::Answer::Kind::Bytes) << a.json;
    ASSERT_GE(a.bytes.size(), 8u);
    EXPECT_EQ(std::string(a.bytes.begin() + 4, a.bytes.begin() + 8), "ftyp");
  }
}

// The new clip takes its share of the program's clip memory before it is made, and the share
// goes with the answer to the transport, back when the answer is let go.
TEST(ClipEditCommands, TheNewClipsShareGoesWithItsAnswer) {
  const fx::Buf clip = dispatch_clip();
  const struct {
    const char* command;
    os::shell::Headers headers;
  } calls[] = {{"trim_clip", {{"x-start-ms", "0"}, {"x-end-ms", "2000"}}}, {"mix_clip_audio", {{"x-keep", "1"}}}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.command);
    auto core = std::make_shared<os::shell::AppCore>();
    core->self = core;
    os::shell::CommandRequest r;
    r.name = c.command;
    r.payload = os::shell::Bytes(clip);
    r.headers = c.headers;
    r.app = os::shell::AppHandle(core);
    const uint64_t in_use = ClipMemory::global().in_use();
    auto answer = test::dispatch_and_wait(std::move(r));
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->kind, os::shell::Answer::Kind::Bytes) << answer->json;
    EXPECT_GT(answer->hold.use_count(), 0) << "the answer carries its share";
    EXPECT_EQ(ClipMemory::global().in_use(), in_use + clip_answer_bytes(clip.size()));
    answer.reset();
    EXPECT_EQ(ClipMemory::global().in_use(), in_use);
  }
}

}  // namespace
}  // namespace vedur::capture::clips
