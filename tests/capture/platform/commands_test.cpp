// The capture-source commands as the page calls them: through the dispatcher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "capture/platform/desktop_fixture.h"
#include "capture/platform/source_wait.h"
#include "shell/dispatch.h"

using namespace vedur;
using nlohmann::json;
using os::shell::Answer;

namespace {

Answer call(const std::string& name, json args) {
  struct Outcome {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<Answer> answer;
  };
  auto out = std::make_shared<Outcome>();
  auto app = std::make_shared<os::shell::AppCore>();
  app->self = app;
  os::shell::CommandRequest r;
  r.name = name;
  r.payload = std::move(args);
  r.app = os::shell::AppHandle(app);
  r.responder = os::shell::Responder(name, [out](Answer a) {
    {
      std::lock_guard lock(out->mutex);
      out->answer = std::move(a);
    }
    out->cv.notify_all();
  });
  EXPECT_TRUE(shell::dispatch_command(std::move(r)));
  std::unique_lock lock(out->mutex);
  EXPECT_TRUE(out->cv.wait_for(lock, vedur::test::kPatience, [&] { return out->answer.has_value(); }));
  return out->answer.value_or(Answer{Answer::Kind::Reject, "\"no answer\"", {}});
}

class Commands : public vedur::testing::DesktopTest {};

}  // namespace

TEST_F(Commands, ListTargetsAnswersTheDesktopInOrder) {
  load(R"({"monitors": [{"handle": 7, "device": "\\\\.\\DISPLAY9", "rect": [0, 0, 800, 600], "primary": true}],
           "processes": [{"pid": 3, "image": "C:\\x\\Tool.exe"}],
           "windows": [{"handle": 42, "pid": 3, "title": "Tool", "rect": [0, 0, 300, 200]}]})");
  const Answer a = call("list_capture_targets", json::object());
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.json;
  EXPECT_EQ(a.json,
            R"x([{"id":"monitor:7","name":"Display: \\\\.\\DISPLAY9 (800×600, primary)","kind":"Monitor"},)x"
            R"x({"id":"hwnd:42","name":"Tool — Tool.exe","kind":"Window"}])x");
}

TEST_F(Commands, ThumbnailAnswersADataUrlOrRejects) {
  load(R"({"windows": [{"handle": 42, "title": "Tool", "rect": [0, 0, 300, 200]}]})");
  Answer a = call("get_capture_thumbnail", json{{"targetId", "hwnd:42"}});
  ASSERT_EQ(a.kind, Answer::Kind::Json) << a.json;
  EXPECT_EQ(json::parse(a.json).get<std::string>().rfind("data:image/png;base64,iVBORw0KGgo", 0), 0u);
  a = call("get_capture_thumbnail", json{{"targetId", "screen:1"}});
  ASSERT_EQ(a.kind, Answer::Kind::Reject);
  EXPECT_EQ(json::parse(a.json), "Unknown target kind");
}

TEST_F(Commands, WaitingForSourceIsTheSharedFlag) {
  for (bool waiting : {true, false}) {
    capture::platform::waiting_for_source = waiting;
    const Answer a = call("native_capture_waiting_for_source", json::object());
    EXPECT_EQ(a.json, waiting ? "true" : "false");
  }
}
