#include "os/shell/plugins/core_modules.h"

#include <gtest/gtest.h>

#include "facility_app.h"
#include "os/shell/plugins/dialog.h"

using namespace vedur::os::shell::plugins;
using nlohmann::json;
using vedur::test::FacilityApp;
using vedur::test::XdgHome;

namespace {

struct ModulesApp {
  XdgHome home;
  FacilityApp app{core_modules()};
  ModulesApp() { app.start_windows(); }
  json ok(const std::string& cmd, json args = json::object(), std::string webview = "main") {
    auto r = app.call(cmd, std::move(args), std::move(webview));
    EXPECT_TRUE(r.resolved) << cmd << ": " << r.value;
    return r.value;
  }
  json refused(const std::string& cmd, json args = json::object(), std::string webview = "main") {
    auto r = app.call(cmd, std::move(args), std::move(webview));
    EXPECT_FALSE(r.resolved) << cmd << ": " << r.value;
    return r.value;
  }
};

}  // namespace

TEST(WindowModule, OperationsChangeTheWindowAndQueriesReadItBack) {
  ModulesApp m;
  EXPECT_EQ(m.ok("plugin:window|get_all_windows"), json({"main"}));

  EXPECT_EQ(m.ok("plugin:window|set_size", {{"width", 640}, {"height", 480.5}}), nullptr);
  EXPECT_EQ(m.ok("plugin:window|inner_size"), (json{{"width", 640}, {"height", 480.5}}));
  // The main window has no decorations: its outer rectangle is its content's.
  EXPECT_EQ(m.ok("plugin:window|outer_size"), (json{{"width", 640}, {"height", 480.5}}));
  EXPECT_EQ(m.ok("plugin:window|set_position", {{"x", -20}, {"y", 30}}), nullptr);
  EXPECT_EQ(m.ok("plugin:window|outer_position"), (json{{"x", -20}, {"y", 30}}));
  EXPECT_EQ(m.ok("plugin:window|inner_position"), (json{{"x", -20}, {"y", 30}}));

  EXPECT_EQ(m.ok("plugin:window|is_maximized"), false);
  m.ok("plugin:window|internal_toggle_maximize");
  EXPECT_EQ(m.ok("plugin:window|is_maximized"), true);
  m.ok("plugin:window|toggle_maximize");
  EXPECT_EQ(m.ok("plugin:window|is_maximized"), false);
  m.ok("plugin:window|maximize");
  m.ok("plugin:window|unmaximize");
  EXPECT_EQ(m.ok("plugin:window|is_maximized"), false);

  m.ok("plugin:window|minimize");
  EXPECT_EQ(m.ok("plugin:window|is_minimized"), true);
  m.ok("plugin:window|unminimize");
  EXPECT_EQ(m.ok("plugin:window|is_minimized"), false);
  m.ok("plugin:window|set_focus");
  EXPECT_EQ(m.ok("plugin:window|is_focused"), true);

  m.ok("plugin:window|set_fullscreen", {{"value", true}});
  EXPECT_EQ(m.ok("plugin:window|is_fullscreen"), true);
  m.ok("plugin:window|set_fullscreen", {{"value", false}});
  EXPECT_EQ(m.ok("plugin:window|is_fullscreen"), false);

  m.ok("plugin:window|hide");
  EXPECT_EQ(m.ok("plugin:window|is_visible"), false);
  m.ok("plugin:window|show");
  EXPECT_EQ(m.ok("plugin:window|is_visible"), true);

  m.ok("plugin:window|start_dragging");
  EXPECT_EQ(m.app.on_loop([&] {
    return std::dynamic_pointer_cast<vedur::os::shell::headless::HeadlessWindow>(m.app.backend->window("main"))
        ->drags_started();
  }), 1u);

  // As configured.
  EXPECT_EQ(m.ok("plugin:window|is_decorated"), false);
  EXPECT_EQ(m.ok("plugin:window|is_resizable"), true);
  EXPECT_EQ(m.ok("plugin:window|is_closable"), true);
  EXPECT_EQ(m.ok("plugin:window|is_always_on_top"), false);
  EXPECT_EQ(m.ok("plugin:window|title"), "Vedur");
  EXPECT_EQ(m.ok("plugin:window|scale_factor"), 1.0);
}

TEST(WindowModule, TheWindowIsNamedByLabelOrTheCallingPageAndBadArgumentsAreRefused) {
  ModulesApp m;
  struct Bad {
    const char* cmd;
    json args;
    const char* webview;
    const char* error;
  };
  const Bad bad[] = {
      {"is_visible", json::object(), "other", "no window labelled other"},
      {"is_visible", {{"label", "nope"}}, "main", "no window labelled nope"},
      {"is_visible", {{"label", 5}}, "main", "`label` must be a text"},
      {"set_size", {{"width", 10}}, "main", "missing field `height`"},
      {"set_size", {{"width", "10"}, {"height", 10}}, "main", "`width` must be a number"},
      {"set_size", {{"width", 0}, {"height", 10}}, "main", "a window size must be positive"},
      {"set_position", {{"x", 1}}, "main", "missing field `y`"},
      {"set_fullscreen", {{"value", 1}}, "main", "`value` must be true or false"},
      {"monitor_from_point", {{"x", 1}}, "main", "missing field `y`"},
  };
  for (const auto& b : bad) {
    EXPECT_EQ(m.refused(std::string("plugin:window|") + b.cmd, b.args, b.webview), b.error) << b.cmd;
  }
  // The page of "other" may still name the main window.
  EXPECT_EQ(m.ok("plugin:window|is_visible", {{"label", "main"}}, "other"), true);
  // A command the module does not have.
  EXPECT_EQ(m.refused("plugin:window|set_title", {{"title", "x"}}), "Command plugin:window|set_title not found");
}

TEST(WindowModule, MonitorsComeFromTheDesktop) {
  ModulesApp m;
  json first = {{"x", 0.0}, {"y", 0.0}, {"width", 1920.0}, {"height", 1080.0}, {"scaleFactor", 1.0}, {"primary", true}};
  json second = {{"x", 1920.0}, {"y", 0.0}, {"width", 1366.0}, {"height", 768.0}, {"scaleFactor", 1.0}, {"primary", false}};
  EXPECT_EQ(m.ok("plugin:window|available_monitors"), json({first, second}));
  EXPECT_EQ(m.ok("plugin:window|primary_monitor"), first);
  EXPECT_EQ(m.ok("plugin:window|monitor_from_point", {{"x", 2000}, {"y", 700}}), second);
  EXPECT_EQ(m.ok("plugin:window|monitor_from_point", {{"x", 2000}, {"y", 800}}), nullptr);
  m.ok("plugin:window|set_size", {{"width", 400}, {"height", 300}});
  m.ok("plugin:window|set_position", {{"x", 2200}, {"y", 100}});
  EXPECT_EQ(m.ok("plugin:window|current_monitor"), second);
  // Centre off every monitor: the one it overlaps most.
  m.ok("plugin:window|set_position", {{"x", 1700}, {"y", 900}});
  EXPECT_EQ(m.ok("plugin:window|current_monitor"), first);
  m.ok("plugin:window|set_position", {{"x", 9000}, {"y", 9000}});
  EXPECT_EQ(m.ok("plugin:window|current_monitor"), nullptr);
}

namespace {

// A page's transport that takes every channel message.
struct ListeningPage final : vedur::os::shell::ChannelSink {
  vedur::Status send(uint32_t, vedur::os::shell::ChannelMessage) override { return vedur::Ok(); }
};

}  // namespace

TEST(EventModule, APagesListenersGoWithItsConnectionAndAreBoundedPerPage) {
  ModulesApp m;
  auto listeners = m.app.handle().state<EventListeners>();
  ASSERT_NE(listeners, nullptr);
  auto a = std::make_shared<ListeningPage>();
  auto b = std::make_shared<ListeningPage>();
  auto listen = [&](const std::shared_ptr<ListeningPage>& page, const std::string& event, uint64_t handler) {
    return m.app.call("plugin:event|listen", {{"event", event}, {"handler", handler}}, "main", page);
  };
  EXPECT_TRUE(listen(a, "tick", 1).resolved);
  EXPECT_TRUE(listen(b, "tick", 2).resolved);
  EXPECT_EQ(listeners->handlers("main", "tick"), (std::vector<uint64_t>{1, 2}));
  // A page removes only its own listener.
  EXPECT_TRUE(m.app.call("plugin:event|unlisten", {{"event", "tick"}, {"eventId", 1}}, "main", b).resolved);
  EXPECT_EQ(listeners->handlers("main", "tick"), (std::vector<uint64_t>{1, 2}));
  // The connection goes: its listeners with it.
  a.reset();
  EXPECT_EQ(listeners->handlers("main", "tick"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(listeners->size(), 1u);

  // A page holds at most kMaxPageListeners; another page is not held back by it.
  for (uint64_t i = 1; i < kMaxPageListeners; ++i) ASSERT_TRUE(listen(b, "e" + std::to_string(i), i).resolved) << i;
  auto refused = listen(b, "one-more", 1);
  EXPECT_FALSE(refused.resolved);
  EXPECT_EQ(refused.value, "this page listens to 1024 events already (at most 1024)");
  EXPECT_TRUE(listen(b, "tick", 2).resolved) << "a listener it holds already is no new one";
  auto c = std::make_shared<ListeningPage>();
  EXPECT_TRUE(listen(c, "one-more", 1).resolved);
  EXPECT_EQ(listeners->size(), kMaxPageListeners + 1);
  b.reset();
  EXPECT_EQ(listeners->size(), 1u);
  EXPECT_FALSE(listeners->listening("main", "tick"));

  // Event names are bounded in length.
  EXPECT_TRUE(listen(c, std::string(kMaxEventNameBytes, 'n'), 3).resolved);
  auto too_long = listen(c, std::string(kMaxEventNameBytes + 1, 'n'), 4);
  EXPECT_FALSE(too_long.resolved);
  EXPECT_EQ(too_long.value, "\"event\" is longer than 1024 bytes");
  EXPECT_EQ(m.refused("plugin:event|emit", {{"event", std::string(1 << 20, 'n')}}),
            "\"event\" is longer than 1024 bytes");
}

TEST(EventModule, ListenersAreKeptPerPageAndEventNamesAreChecked) {
  ModulesApp m;
  EXPECT_EQ(m.ok("plugin:event|listen", {{"event", "deep-link-url"}, {"handler", 7}}), 7);
  EXPECT_EQ(m.ok("plugin:event|listen", {{"event", "deep-link-url"}, {"handler", 9}}), 9);
  auto listeners = m.app.handle().state<EventListeners>();
  ASSERT_NE(listeners, nullptr);
  EXPECT_EQ(listeners->handlers("main", "deep-link-url"), (std::vector<uint64_t>{7, 9}));
  EXPECT_FALSE(listeners->listening("other", "deep-link-url"));
  m.ok("plugin:event|unlisten", {{"event", "deep-link-url"}, {"eventId", 7}});
  m.ok("plugin:event|unlisten", {{"event", "deep-link-url"}, {"eventId", 7}});  // twice: no harm
  EXPECT_EQ(listeners->handlers("main", "deep-link-url"), (std::vector<uint64_t>{9}));
  m.ok("plugin:event|unlisten", {{"event", "deep-link-url"}, {"eventId", 9}});
  EXPECT_FALSE(listeners->listening("main", "deep-link-url"));

  EXPECT_EQ(m.ok("plugin:event|emit", {{"event", "a-b/c:d_e9"}, {"payload", {{"x", 1}}}}), nullptr);
  EXPECT_EQ(m.ok("plugin:event|emit_to", {{"target", "main"}, {"event", "x"}}), nullptr);
  EXPECT_EQ(m.ok("plugin:event|emit_to", {{"target", {{"label", "gone"}}}, {"event", "x"}}), nullptr);

  const std::string bad_names[] = {"", "with space", "quote\"", "dot.ted", "semi;colon", "é"};
  for (const auto& name : bad_names) {
    auto r = m.refused("plugin:event|emit", {{"event", name}});
    EXPECT_NE(r.get<std::string>().find("invalid event name"), std::string::npos) << name;
  }
  EXPECT_EQ(m.refused("plugin:event|listen", {{"event", "x"}, {"handler", -1}}), "`handler` must be a whole number");
  EXPECT_EQ(m.refused("plugin:event|emit_to", {{"event", "x"}, {"target", 3}}),
            "`target` must be a window label or {\"label\": ...}");
}

TEST(AppAndWebviewModules, AnswerFromTheConfigurationAndTheView) {
  ModulesApp m;
  const auto& config = m.app.core->context->config;
  EXPECT_EQ(m.ok("plugin:app|version"), config.version);
  EXPECT_EQ(m.ok("plugin:app|name"), "Vedur");
  EXPECT_EQ(m.ok("plugin:app|identifier"), "com.vedur.desktop");
  EXPECT_EQ(m.ok("plugin:app|shell_version"), kShellVersion);
  EXPECT_EQ(m.ok("plugin:app|supports_multiple_windows"), true);

  EXPECT_EQ(m.ok("plugin:webview|get_all_webviews"), json::parse(R"([{"label":"main","windowLabel":"main"}])"));
  EXPECT_EQ(m.ok("plugin:webview|webview_position"), (json{{"x", 0}, {"y", 0}}));
  EXPECT_EQ(m.ok("plugin:webview|webview_size"), (json{{"width", 1200}, {"height", 800}}));
  EXPECT_EQ(m.ok("plugin:webview|set_webview_zoom", {{"value", 1.25}}), nullptr);
  double zoom = m.app.on_loop([&] {
    return std::dynamic_pointer_cast<vedur::os::shell::headless::HeadlessWindow>(m.app.backend->window("main"))
        ->headless_web_view()
        ->settings()
        .zoom;
  });
  EXPECT_EQ(zoom, 1.25);
  EXPECT_EQ(m.refused("plugin:webview|set_webview_zoom", {{"value", 0}}), "a zoom factor must be positive");
  EXPECT_EQ(m.refused("plugin:webview|webview_size", {{"label", "x"}}), "no web view labelled x");
}

// --- dialogs ---------------------------------------------------------------------------------

namespace {

struct DialogApp {
  XdgHome home;
  FacilityApp app{vedur::test::plugins(std::make_unique<DialogPlugin>())};
  DialogApp() { app.start_windows(); }
};

}  // namespace

TEST(DialogFacility, MessageAnswersWhatTheDialogAnswered) {
  DialogApp d;
  using Answer = vedur::os::shell::headless::HeadlessBackend::ScriptedDialogAnswer;
  d.app.backend->script_dialogs({Answer{true, {}}, Answer{false, {}}});
  auto yes = d.app.call("plugin:dialog|message",
                        {{"message", "Delete the clip?"}, {"title", "Clips"}, {"kind", "warning"}, {"buttons", "yesNo"}});
  ASSERT_TRUE(yes.resolved);
  EXPECT_EQ(yes.value, true);
  auto no = d.app.call("plugin:dialog|message", {{"message", "Sure?"}, {"buttons", "okCancel"}});
  EXPECT_EQ(no.value, false);
  // Nothing scripted is left: the dialog is dismissed.
  EXPECT_EQ(d.app.call("plugin:dialog|message", {{"message", "hello"}}).value, false);

  auto shown = d.app.backend->shown_dialogs();
  ASSERT_EQ(shown.size(), 3u);
  ASSERT_TRUE(shown[0].message);
  EXPECT_EQ(shown[0].message->text, "Delete the clip?");
  EXPECT_EQ(shown[0].message->title, "Clips");
  EXPECT_EQ(shown[0].message->level, vedur::os::shell::DialogLevel::Warning);
  EXPECT_EQ(shown[0].message->buttons, vedur::os::shell::DialogButtons::YesNo);
  EXPECT_EQ(shown[0].message->parent, "main");
  EXPECT_EQ(shown[1].message->buttons, vedur::os::shell::DialogButtons::OkCancel);
  EXPECT_EQ(shown[2].message->buttons, vedur::os::shell::DialogButtons::Ok);
  EXPECT_EQ(shown[2].message->level, vedur::os::shell::DialogLevel::Info);

  struct Bad {
    json args;
    const char* error;
  };
  const Bad bad[] = {
      {json::object(), "missing field `message`"},
      {{{"message", 3}}, "`message` must be a text"},
      {{{"message", "m"}, {"kind", "fatal"}}, "`kind` must be \"info\", \"warning\" or \"error\", not \"fatal\""},
      {{{"message", "m"}, {"buttons", "abort"}}, "`buttons` must be \"ok\", \"okCancel\" or \"yesNo\", not \"abort\""},
  };
  for (const auto& b : bad) {
    auto r = d.app.call("plugin:dialog|message", b.args);
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.value, b.error);
  }
  EXPECT_EQ(d.app.backend->shown_dialogs().size(), 3u);  // a refused call shows nothing
}

TEST(DialogFacility, OpenAnswersThePathsChosenOrNull) {
  DialogApp d;
  using Answer = vedur::os::shell::headless::HeadlessBackend::ScriptedDialogAnswer;
  d.app.backend->script_dialogs({Answer{false, std::vector<std::string>{"/home/u/a.mp4"}},
                                 Answer{false, std::vector<std::string>{"/home/u/a.mp4", "/home/u/b.mp4"}},
                                 Answer{false, std::nullopt}});
  auto one = d.app.call("plugin:dialog|open",
                        {{"title", "Pick"}, {"defaultPath", "/home/u"}, {"filters", {{{"name", "Clips"}, {"extensions", {"mp4"}}}}}});
  ASSERT_TRUE(one.resolved) << one.value;
  EXPECT_EQ(one.value, "/home/u/a.mp4");
  auto many = d.app.call("plugin:dialog|open", {{"multiple", true}, {"directory", false}});
  EXPECT_EQ(many.value, json({"/home/u/a.mp4", "/home/u/b.mp4"}));
  auto cancelled = d.app.call("plugin:dialog|open", {{"directory", true}});
  ASSERT_TRUE(cancelled.resolved);
  EXPECT_EQ(cancelled.value, nullptr);

  auto shown = d.app.backend->shown_dialogs();
  ASSERT_EQ(shown.size(), 3u);
  ASSERT_TRUE(shown[0].file);
  EXPECT_EQ(shown[0].file->title, "Pick");
  EXPECT_EQ(shown[0].file->default_path, "/home/u");
  ASSERT_EQ(shown[0].file->filters.size(), 1u);
  EXPECT_EQ(shown[0].file->filters[0].name, "Clips");
  EXPECT_EQ(shown[0].file->filters[0].extensions, std::vector<std::string>{"mp4"});
  EXPECT_TRUE(shown[1].file->multiple);
  EXPECT_TRUE(shown[2].file->directory);

  EXPECT_EQ(d.app.call("plugin:dialog|open", {{"multiple", "yes"}}).value, "`multiple` must be true or false");
  EXPECT_EQ(d.app.call("plugin:dialog|open", {{"filters", {{{"name", "x"}}}}}).value,
            "each filter must be {\"name\": text, \"extensions\": [texts]}");
}
