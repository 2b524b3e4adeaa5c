// trim_clip and mix_clip_audio through the real dispatcher take the new clip's share of the
// program's clip memory before making it, and the share goes with the answer to the transport,
// back when the answer is let go.

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "capture/clip_edit/fmp4_builder.h"
#include "capture/clips/clip_memory.h"
#include "os/shell/app.h"
#include "shell/dispatch.h"

namespace vedur::capture::clips {
namespace {

fx::Buf memory_test_clip() {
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

TEST(ClipEditMemory, TheNewClipsShareGoesWithItsAnswer) {
  const fx::Buf clip = memory_test_clip();
  const struct {
    const char* command;
    os::shell::Headers headers;
  } calls[] = {{"trim_clip", {{"x-start-ms", "0"}, {"x-end-ms", "2000"}}}, {"mix_clip_audio", {{"x-keep", "1"}}}};
  for (const auto& c : calls) {
    SCOPED_TRACE(c.command);
    auto core = std::make_shared<os::shell::AppCore>();
    core->self = core;
    std::mutex m;
    std::condition_variable cv;
    std::optional<os::shell::Answer> answer;
    os::shell::CommandRequest r;
    r.name = c.command;
    r.payload = os::shell::Bytes(clip);
    r.headers = c.headers;
    r.app = os::shell::AppHandle(core);
    r.responder = os::shell::Responder(r.name, [&](os::shell::Answer a) {
      std::lock_guard lock(m);
      answer = std::move(a);
      cv.notify_all();
    });
    const uint64_t in_use = ClipMemory::global().in_use();
    ASSERT_TRUE(shell::dispatch_command(std::move(r)));
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::minutes(1), [&] { return answer.has_value(); }));
    ASSERT_EQ(answer->kind, os::shell::Answer::Kind::Bytes) << answer->json;
    EXPECT_GT(answer->hold.use_count(), 0) << "the answer carries its share";
    EXPECT_EQ(ClipMemory::global().in_use(), in_use + clip.size());
    answer.reset();
    EXPECT_EQ(ClipMemory::global().in_use(), in_use);
  }
}

}  // namespace
}  // namespace vedur::capture::clips
