// Custom-scheme requests and channel messages answered from worker threads arrive on the event
// loop; the headless backend serves a scheme through its control socket.
#include "os/shell/scheme.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/base64.h"
#include "headless_app.h"

using namespace vedur;
using namespace vedur::os::shell;
using nlohmann::json;

namespace {

std::string text_of(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace

TEST(SchemeResponder, AnAnswerFromAWorkerIsDeliveredOnceOnTheLoop) {
  headless::HeadlessBackend loop{BackendOptions{}};
  std::vector<std::string> delivered;
  bool on_loop = false;
  SchemeResponder responder([&](std::function<void()> fn) { return loop.post(std::move(fn)); },
                            [&](SchemeResponse r) {
                              on_loop = loop.is_loop_thread();
                              delivered.push_back(text_of(r.body));
                              loop.stop_loop();
                            });
  bool first = false, second = true;
  std::thread worker([&, copy = responder]() mutable {
    first = copy.respond(SchemeResponse{200, {}, bytes_of("from the worker")});
    second = copy.respond(SchemeResponse{500, {}, bytes_of("late")});
  });
  worker.join();
  EXPECT_TRUE(responder.answered()) << "copies share the request";
  EXPECT_TRUE(delivered.empty()) << "nothing is delivered off the loop";
  std::thread runner([&] { loop.run_loop(); });
  runner.join();
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_TRUE(on_loop);
  EXPECT_EQ(delivered, std::vector<std::string>{"from the worker"});
}

TEST(SchemeResponder, AnAnswerAfterTheLoopOrTheBackendHasGoneIsDropped) {
  bool delivered = false;
  SchemeResponder after_loop;
  {
    headless::HeadlessBackend loop{BackendOptions{}};
    loop.post([&] { loop.stop_loop(); });
    loop.run_loop();
    SchemeResponder ended([&](std::function<void()> fn) { return loop.post(std::move(fn)); },
                          [&](SchemeResponse) { delivered = true; });
    EXPECT_FALSE(ended.respond(SchemeResponse{}));
  }
  // Through a gate: the backend closes it before it goes, so a late answer finds no backend.
  auto backend = std::make_unique<headless::HeadlessBackend>(BackendOptions{});
  auto gate = std::make_shared<LoopGate>([b = backend.get()](std::function<void()> fn) {
    return b->post(std::move(fn));
  });
  SchemeResponder late(post_through(gate), [&](SchemeResponse) { delivered = true; });
  gate->close();
  backend.reset();
  EXPECT_FALSE(late.respond(SchemeResponse{}));
  EXPECT_FALSE(delivered);
}

TEST(LoopChannelSink, MessagesFromWorkersArriveOnTheLoopInTheirOrder) {
  headless::HeadlessBackend loop{BackendOptions{}};
  std::vector<std::pair<uint32_t, json>> got;
  std::atomic<bool> all_on_loop{true};
  auto sink = std::make_shared<LoopChannelSink>(
      [&](std::function<void()> fn) { return loop.post(std::move(fn)); },
      [&](uint32_t id, ChannelMessage m) -> Status {
        if (!loop.is_loop_thread()) all_on_loop = false;
        got.emplace_back(id, std::get<json>(m));
        if (got.size() == 100) loop.stop_loop();
        return Ok();
      });
  IpcChannel channel(7, sink);
  std::thread worker([&] {
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(channel.send(json(i)));
  });
  worker.join();
  EXPECT_TRUE(got.empty());
  loop.run_loop();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], (std::pair<uint32_t, json>{7, json(i)}));
  EXPECT_TRUE(all_on_loop);
  auto after = channel.send(json("late"));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error(), "the event loop has ended");
}

// A fake asset handler: answers from a worker thread with what it was asked.
TEST(HeadlessScheme, TheControlOpRunsTheRegisteredHandlerAndCarriesItsAnswer) {
  std::promise<SchemeRequest> seen;
  std::atomic<bool> handler_on_loop{false};
  std::vector<std::thread> workers;
  test::HeadlessApp app([&](AppCore& core) {
    core.schemes.push_back({"vedur", [&, c = &core](SchemeRequest request, SchemeResponder responder) {
      handler_on_loop = c->backend->is_loop_thread();
      seen.set_value(request);
      workers.emplace_back([responder, body = request.body]() mutable {
        SchemeResponse r;
        r.status = 201;
        r.headers = {{"Content-Type", "text/plain"}, {"X-Echo", std::to_string(body.size())}};
        r.body = body;
        r.body.push_back(0);
        r.body.push_back(0xFF);
        responder.respond(std::move(r));
      });
    }});
  });
  ASSERT_TRUE(app.started) << app.started.error();
  std::string big(10000, 'b');  // large bodies take another path through the line reader
  json reply = app.exchange({{"id", 1}, {"op", "scheme"}, {"uri", "VEDUR://localhost/x.js?q=1"},
                             {"method", "POST"}, {"headers", {{"X-Thing", "v"}}},
                             {"body", core::base64_encode(big)}, {"frameUrl", "vedur://localhost/"},
                             {"label", "main"}});
  for (auto& w : workers) w.join();
  ASSERT_EQ(reply.value("type", ""), "resolve") << reply.dump();
  EXPECT_EQ(reply["value"]["status"], 201);
  EXPECT_EQ(reply["value"]["headers"], json::parse(R"([["Content-Type","text/plain"],["X-Echo","10000"]])"));
  auto body = core::base64_decode(reply["value"]["body"].get<std::string>(), core::Base64Padding::Canonical);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->size(), 10002u);
  EXPECT_EQ(body->back(), 0xFF);
  SchemeRequest r = seen.get_future().get();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.uri, "VEDUR://localhost/x.js?q=1");
  EXPECT_EQ(r.headers, (Headers{{"x-thing", "v"}}));
  EXPECT_EQ(text_of(r.body), big);
  EXPECT_EQ(r.frame_url, "vedur://localhost/");
  EXPECT_EQ(r.window_label, "main");
  EXPECT_TRUE(handler_on_loop);
}

TEST(HeadlessScheme, RequestsNoHandlerServesOrThatAreMalformedAreRejected) {
  test::HeadlessApp app([](AppCore& core) {
    core.schemes.push_back({"vedur", [](SchemeRequest, SchemeResponder r) { r.respond({}); }});
  });
  ASSERT_TRUE(app.started) << app.started.error();
  struct Case {
    json message;
    std::string error;
  } cases[] = {
      {{{"uri", "other://x"}}, R"(no handler serves the scheme "other")"},
      {{{"uri", "no-scheme-here"}}, R"(no handler serves the scheme "")"},
      {json::object(), R"("uri" is required)"},
      {{{"uri", 5}}, R"("uri" must be a text)"},
      {{{"uri", "vedur://x"}, {"method", 1}}, R"("method" must be a text)"},
      {{{"uri", "vedur://x"}, {"headers", {{"a", 1}}}}, "header values must be texts"},
      {{{"uri", "vedur://x"}, {"headers", "a"}}, R"("headers" must be an object)"},
      {{{"uri", "vedur://x"}, {"body", "!!"}}, R"("body": )"},
  };
  int id = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.message.dump());
    c.message["id"] = ++id;
    c.message["op"] = "scheme";
    json reply = app.exchange(c.message);
    ASSERT_EQ(reply.value("type", ""), "reject") << reply.dump();
    EXPECT_EQ(reply["id"], id);
    EXPECT_TRUE(reply["error"].get<std::string>().starts_with(c.error)) << reply["error"];
  }
  json ok = app.exchange({{"id", 99}, {"op", "scheme"}, {"uri", "vedur://x"}});
  EXPECT_EQ(ok["value"], json::parse(R"({"status":200,"headers":[],"body":""})"));
}

TEST(HeadlessScheme, AnInvalidSchemeNameFailsTheStart) {
  for (const char* name : {"", "Vedur", "1x", "a b", "x:"}) {
    SCOPED_TRACE(name);
    test::HeadlessApp app([&](AppCore& core) {
      core.schemes.push_back({name, [](SchemeRequest, SchemeResponder) {}});
    });
    ASSERT_FALSE(app.started);
    EXPECT_NE(app.started.error().find("is not a lower-case URI scheme name"), std::string::npos);
  }
  test::HeadlessApp fine([](AppCore& core) {
    core.schemes.push_back({"a1+.-", [](SchemeRequest, SchemeResponder) {}});
  });
  EXPECT_TRUE(fine.started);
}
