// The real program, started headless and driven over its control socket.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>

#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

std::string process_rejection(const json& reply) {
  EXPECT_EQ(reply["type"], "reject") << reply.dump();
  return reply.value("error", json("")).get<std::string>();
}

// Position of `needle` in `text`, or npos.
size_t at(const std::string& text, const std::string& needle) { return text.find(needle); }

}  // namespace

TEST(VedurProcess, AnswersCommandsAndQuitsWithZero) {
  VedurHome home;
  VedurProcess vedur(home, {"--headless", "--flag", "vedur://invite/1", "vedur://invite/2"});
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(client.hello()["type"], "hello");
    EXPECT_EQ(client.hello()["version"], "8.18.3");
    EXPECT_EQ(client.hello()["pid"], vedur.pid());

    EXPECT_EQ(value(client.call("take_launch_url")), "vedur://invite/1");
    EXPECT_EQ(value(client.call("take_launch_url")), nullptr);
    EXPECT_EQ(process_rejection(client.call("take_launch_URL")), "Command take_launch_URL not found");
    EXPECT_EQ(value(client.call("frontend_log", {{"level", "error"}, {"message", "one\n[x][INFO] two"}})),
              nullptr);
    // Every log record also reaches the page, with the page's level number.
    bool seen = false;
    while (auto e = client.event("log://log")) {
      if ((*e)["payload"]["message"].get<std::string>().find("[Frontend] one") != std::string::npos) {
        EXPECT_EQ((*e)["payload"]["level"], 5);
        seen = true;
        break;
      }
    }
    EXPECT_TRUE(seen);
    // Arguments bind before any operation runs, on the event loop or in an async task.
    EXPECT_EQ(process_rejection(client.call("set_keep_awake")),
              "invalid args `level` for command `set_keep_awake`: command set_keep_awake missing "
              "required key level");
    EXPECT_EQ(process_rejection(client.call("get_capture_thumbnail", {{"targetId", 5}})),
              "invalid args `targetId` for command `get_capture_thumbnail`: invalid type: integer "
              "`5`, expected a string");
    // Raw bodies and channels bind as the page's IPC does.
    EXPECT_EQ(process_rejection(client.call_raw("frontend_log", "AAEC", {{"X-Level", "warn"}})),
              "invalid args `level` for command `frontend_log`: command frontend_log expected a "
              "value for key level but the IPC call used a bytes payload");
    EXPECT_EQ(process_rejection(client.call("enable_native_capture_preview", {{"channel", "__CHANNEL__:"}})),
              "invalid args `channel` for command `enable_native_capture_preview`: invalid channel "
              "value `__CHANNEL__:`, expected a string in the `__CHANNEL__:ID` format");

    // Idle time counts from the last input the desktop saw.
    EXPECT_EQ(value(client.op("input")), nullptr);
    json idle = value(client.call("get_system_idle_ms"));
    ASSERT_TRUE(idle.is_number_unsigned());
    EXPECT_LT(idle.get<uint64_t>(), 60'000u);

    EXPECT_EQ(value(client.call("quit_now")), nullptr);
  }
  EXPECT_EQ(vedur.wait(), 0);

  std::string log = slurp(home.log_file());
  EXPECT_NE(at(log, "[app_lib][INFO] [Startup] Vedur v8.18.3 ready (pid "), std::string::npos);
  EXPECT_NE(at(log, "[app_lib::shell::logging][ERROR] [Frontend] one\\n[x][INFO] two\n"),
            std::string::npos)
      << "a page's line breaks stay escaped on one line";
  size_t requested = at(log, "[app_lib::shell::quit][INFO] [Exit] exit requested");
  size_t shutting = at(log, "[app_lib::shell::quit][INFO] [Exit] shutting down");
  ASSERT_NE(requested, std::string::npos);
  ASSERT_NE(shutting, std::string::npos);
  EXPECT_LT(requested, shutting);
  EXPECT_FALSE(fs::exists(home.crash_log()));
  EXPECT_NE(at(vedur.out(), "Vedur control socket: " + home.control_socket().string()),
            std::string::npos);
}

TEST(VedurProcess, SecondLaunchHandsOverItsArgumentsAndEndsWithZero) {
  VedurHome home;
  VedurProcess first(home, {"--headless"});
  ControlClient client(home.control_socket());

  // Before the page took its URL: stored, the first URL of the launch wins.
  {
    VedurProcess second(home, {"--flag", "vedur://a|b", "vedur://c"});
    EXPECT_EQ(second.wait(), 0);
    EXPECT_EQ(second.out(), "") << "a second launch logs nothing of its own";
  }
  EXPECT_EQ(value(client.call("take_launch_url")), "vedur://a|b");
  EXPECT_TRUE(client.events_so_far("deep-link-url").empty());

  // From then on: an event, and the window comes to the front.
  EXPECT_EQ(value(client.op("window", {{"action", "minimize"}}))["minimized"], true);
  {
    VedurProcess third(home, {"VEDUR://upper", "vedur://after"});
    EXPECT_EQ(third.wait(), 0);
  }
  auto event = client.event("deep-link-url");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "vedur://after");
  EXPECT_TRUE(client.event("window-visibility-changed"));
  json windows = value(client.op("inspect"))["windows"];
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0]["label"], "main");
  EXPECT_EQ(windows[0]["visible"], true);
  EXPECT_EQ(windows[0]["minimized"], false);
  EXPECT_EQ(windows[0]["focused"], true);

  // The first URL of a launch is the one forwarded even when it is not valid text: the page
  // gets it with its broken bytes replaced, and the later one is not forwarded.
  {
    VedurProcess fourth(home, {"vedur://\xFF|broken", "vedur://later"});
    EXPECT_EQ(fourth.wait(), 0);
  }
  event = client.event("deep-link-url");
  ASSERT_TRUE(event);
  EXPECT_EQ((*event)["payload"], "vedur://\xEF\xBF\xBD|broken");

  EXPECT_EQ(value(client.call("quit_now")), nullptr);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_TRUE(client.events_so_far("deep-link-url").empty()) << "one URL per launch";
  EXPECT_NE(at(slurp(home.log_file()), "[Startup] second instance forwarded to the running one"),
            std::string::npos);
}

TEST(VedurProcess, RestartEndsThroughTheLoopAndStartsAfreshInPlace) {
  VedurHome home;
  VedurProcess vedur(home, {"vedur://invite/9"});
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(value(client.call("take_launch_url")), "vedur://invite/9");
    EXPECT_EQ(value(client.call("plugin:process|restart")), nullptr);
  }
  // The fresh start says where it listens once more; only then is its socket the one there.
  const std::string listening = "Vedur control socket: ";
  ASSERT_TRUE(vedur.eventually([&] {
    const std::string out = vedur.out();
    return out.find(listening, out.find(listening) + 1) != std::string::npos;
  })) << vedur.out() << vedur.err();
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(client.hello()["pid"], vedur.pid()) << "the same process";
    EXPECT_EQ(value(client.call("take_launch_url")), "vedur://invite/9")
        << "the arguments are read afresh";
    // The fresh start holds the single instance again: a second launch hands over to it.
    VedurProcess second(home, {"vedur://after"});
    EXPECT_EQ(second.wait(), 0);
    auto event = client.event("deep-link-url");
    ASSERT_TRUE(event);
    EXPECT_EQ((*event)["payload"], "vedur://after");
    EXPECT_EQ(value(client.call("quit_now")), nullptr);
  }
  EXPECT_EQ(vedur.wait(), 0);

  std::string log = slurp(home.log_file());
  size_t first_ready = at(log, "[Startup] setup complete");
  size_t requested = at(log, "[Exit] exit requested");
  size_t shutting = at(log, "[Exit] shutting down");
  size_t second_ready = log.find("[Startup] setup complete", first_ready + 1);
  ASSERT_NE(second_ready, std::string::npos) << log;
  EXPECT_LT(first_ready, requested);
  EXPECT_LT(requested, shutting);
  EXPECT_LT(shutting, second_ready);
  EXPECT_FALSE(fs::exists(home.crash_log()));
}

// A termination signal taken while a restart winds down asks for an end, not a new start: the
// program ends by it rather than running on afresh. (A signal that comes only once the fresh
// image runs ends that one as any signal does.)
TEST(VedurProcess, ATerminationSignalDuringARestartEndsTheProgram) {
  VedurHome home;
  VedurProcess vedur(home, {});
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(value(client.call("plugin:process|restart")), nullptr);
    ASSERT_EQ(::kill(vedur.pid(), SIGTERM), 0);
  }
  const std::optional<int> code = vedur.wait();
  ASSERT_TRUE(code) << "still running after a termination signal during its restart\n" << slurp(home.log_file());
  EXPECT_TRUE(*code == 128 + SIGTERM || *code == 0) << *code;
  if (*code == 128 + SIGTERM) {
    EXPECT_NE(slurp(home.log_file()).find("[Exit] a termination signal (Terminated) came during the restart"),
              std::string::npos);
  }
}

TEST(VedurProcess, EndsAsTheExitPathSays) {
  struct Case {
    const char* name;
    std::function<void(ControlClient&)> act;  // null: the program ends by itself
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::vector<std::string> crash_log;  // parts of crash.log lines, in order
    std::vector<std::string> err;        // parts of standard error ("{crash log}": its path)
  };
  const Case cases[] = {
      {"window closed",
       [](ControlClient& c) {
         c.call("set_close_to_tray", {{"enabled", false}});
         c.op("window", {{"action", "close"}});
       },
       {},
       {},
       0,
       {},
       {}},
      {"process facility", [](ControlClient& c) { c.call("plugin:process|exit", {{"code", 7}}); },
       {}, {}, 7, {}, {}},
      {"context thread fails",
       nullptr,
       {},
       {{"VEDUR_FAULTS", R"([{"call":"generated_context"}])"}},
       101,
       {"[PANIC] generated_context failed: injected fault (at "},
       {"generated application context failed during creation"}},
      {"main window cannot be created",
       nullptr,
       {},
       {{"VEDUR_FAULTS", R"([{"call":"CreateWindowExW","message":"no desktop"}])"}},
       101,
       {"[PANIC] Failed to setup app: CreateWindowExW failed: no desktop (0x80004005) (at "},
       {"[message box] Vedur failed to start\nVedur hit an internal error before it finished "
        "starting.\n\nFailed to setup app"}},
      {"building fails",
       nullptr,
       {"--control-socket", "/nonexistent-folder/vedur.sock"},
       {},
       1,
       {"[FATAL] could not start: bind control socket /nonexistent-folder/vedur.sock: "},
       // Without a window the socket is the only way in: the box says so, not that the window
       // needs a desktop.
       {"[message box] Vedur failed to start\nVedur could not start.\n\nbind control socket "
        "/nonexistent-folder/vedur.sock: No such file or directory\n\nWithout a window the control socket is "
        "Vedur's only way in, so it does not start without one: make room for it at that path, or name another "
        "with --control-socket PATH or VEDUR_CONTROL_SOCKET.\n\nDetails were written to:\n{crash log}\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VedurHome home;
    VedurProcess vedur(home, c.args, c.env);
    if (c.act) {
      ControlClient client(home.control_socket());
      c.act(client);
    }
    EXPECT_EQ(vedur.wait(), c.code);
    std::string crash = slurp(home.crash_log());
    size_t pos = 0;
    for (const auto& part : c.crash_log) {
      pos = crash.find(part, pos);
      EXPECT_NE(pos, std::string::npos) << part << "\n---\n" << crash;
    }
    if (c.crash_log.empty()) {
      EXPECT_EQ(crash, "");
    }
    for (std::string part : c.err) {
      if (const size_t at_path = part.find("{crash log}"); at_path != std::string::npos) {
        part.replace(at_path, std::strlen("{crash log}"), home.crash_log().string());
      }
      EXPECT_NE(at(vedur.err(), part), std::string::npos) << part << "\n---\n" << vedur.err();
    }
  }
}

// A log folder the program may not write into (a link planted in its place or in place of the
// program's folder, a folder of another user) is a failed start, and no crash log can be written
// there either: the message says so and why instead of naming a crash log that is not there, and
// what the user can do about what stands in the way.
TEST(VedurProcess, AFailedStartOnALogFolderItMayNotWriteNamesNoCrashLog) {
  struct Row {
    const char* name;
    std::function<void(const VedurHome&)> plant;
    bool needs_root;
    std::function<std::string(const VedurHome&)> why;
    std::function<std::string(const VedurHome&)> remedy;
  };
  const Row rows[] = {
      {"the logs folder is a link",
       [](const VedurHome& h) {
         fs::create_directories(h.root / "elsewhere");
         fs::create_directories(h.log_file().parent_path().parent_path());
         fs::create_symlink(h.root / "elsewhere", h.log_file().parent_path());
       },
       false, [](const VedurHome& h) { return h.log_file().parent_path().string() + " is a link"; },
       [](const VedurHome& h) {
         return "Vedur never writes its log through a link: remove or rename the link at " +
                h.log_file().parent_path().string() +
                " (what it leads to is left alone), and Vedur makes the folder anew at its next start.\n";
       }},
      {"the program's folder is a link",
       [](const VedurHome& h) {
         fs::create_directories(h.root / "elsewhere");
         fs::create_directories(h.local());
         fs::create_symlink(h.root / "elsewhere", h.log_file().parent_path().parent_path());
       },
       false, [](const VedurHome& h) { return h.log_file().parent_path().parent_path().string() + " is a link"; },
       [](const VedurHome& h) {
         return "remove or rename the link at " + h.log_file().parent_path().parent_path().string() + " (";
       }},
      {"the program's folder is another user's",
       [](const VedurHome& h) {
         fs::create_directories(h.log_file().parent_path());
         ASSERT_EQ(::chown(h.log_file().parent_path().parent_path().c_str(), 65534, 65534), 0);
       },
       true,
       [](const VedurHome& h) { return h.log_file().parent_path().parent_path().string() + " belongs to another user"; },
       [](const VedurHome& h) {
         return "Vedur writes its log only into folders of its own user: remove or rename " +
                h.log_file().parent_path().parent_path().string() + " (as its owner, or as root)";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    VedurHome home;
    row.plant(home);
    VedurProcess vedur(home, {"--headless"});
    EXPECT_EQ(vedur.wait(), 1);
    const std::string why = row.why(home);
    const std::string err = vedur.err();
    EXPECT_NE(err.find("[message box] Vedur failed to start\nVedur could not start.\n\nplugin log: create log folder " +
                       home.log_file().parent_path().string() + ": " + why + "\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Details were written to:\nstandard error (there is no crash log: " + why + ")\n"),
              std::string::npos)
        << err;
    // What stands in the way, and what to do, before where the details are.
    const size_t remedy = err.find(row.remedy(home));
    EXPECT_NE(remedy, std::string::npos) << err;
    EXPECT_LT(remedy, err.find("Details were written to:")) << err;
    EXPECT_EQ(err.find(home.crash_log().string()), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(home.root / "elsewhere" / "crash.log"));
    EXPECT_FALSE(fs::exists(home.root / "elsewhere" / "vedur.log"));
  }
}

// Something else at the name of the single-instance lock (a folder, a link) is a failed start
// that leaves it as it is: the message says what stands there and what to do about it, and once
// that is done the program starts.
TEST(VedurProcess, AFailedStartOnSomethingAtTheInstanceLocksNameSaysWhatStandsThereAndWhatToDo) {
  struct Row {
    const char* name;
    std::function<void(const VedurHome&, const fs::path& lock)> plant;
    std::function<std::string(const VedurHome&, const fs::path& lock)> said;
    std::function<std::string(const fs::path& lock)> remedy;
    std::function<bool(const VedurHome&, const fs::path& lock)> left;
  };
  const Row rows[] = {
      {"a folder with a file in it",
       [](const VedurHome&, const fs::path& lock) {
         fs::create_directories(lock);
         std::ofstream(lock / "inside") << "kept";
       },
       [](const VedurHome&, const fs::path&) { return std::string("a folder"); },
       [](const fs::path& lock) {
         return "A folder stands at " + lock.string() +
                ", where Vedur keeps its single-instance lock file: remove or rename that folder, and Vedur makes its "
                "lock file anew at its next start.\n";
       },
       [](const VedurHome&, const fs::path& lock) { return slurp(lock / "inside") == "kept"; }},
      {"a link to a file of the user's",
       [](const VedurHome& h, const fs::path& lock) {
         std::ofstream(h.root / "notes.txt") << "the user's notes";
         fs::create_symlink(h.root / "notes.txt", lock);
       },
       [](const VedurHome& h, const fs::path&) { return "a link to " + (h.root / "notes.txt").string(); },
       [](const fs::path& lock) {
         return "Vedur never opens its single-instance lock through a link: remove or rename the link at " +
                lock.string() + " (what it leads to is left alone), and Vedur makes its lock file anew at its next start.\n";
       },
       [](const VedurHome& h, const fs::path& lock) {
         return fs::is_symlink(fs::symlink_status(lock)) && slurp(h.root / "notes.txt") == "the user's notes";
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    VedurHome home;
    const fs::path lock = home.runtime() / "com.vedur.desktop" / "instance.lock";
    fs::create_directories(lock.parent_path());
    fs::permissions(lock.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    row.plant(home, lock);
    {
      VedurProcess vedur(home, {"--headless"});
      EXPECT_EQ(vedur.wait(), 1);
      const std::string err = vedur.err();
      const std::string box = "[message box] Vedur failed to start\nVedur could not start.\n\nplugin single-instance: single instance: " +
                              lock.string() + " is " + row.said(home, lock) + ", not a regular file; it is left as it is\n\n";
      const size_t at_box = err.find(box);
      EXPECT_NE(at_box, std::string::npos) << err;
      // What to do, before where the details are.
      const size_t remedy = err.find(row.remedy(lock));
      EXPECT_NE(remedy, std::string::npos) << err;
      EXPECT_LT(remedy, err.find("Details were written to:")) << err;
      EXPECT_TRUE(row.left(home, lock));
    }
    // Done what the message says, the next start takes its lock.
    fs::remove_all(lock);
    VedurProcess vedur(home, {"--headless"});
    ControlClient client(home.control_socket());
    EXPECT_EQ(client.call("get_clips_dir").value("type", ""), "resolve");
    client.call("plugin:process|exit", {{"code", 0}});
    EXPECT_EQ(vedur.wait(), 0);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock)));
  }
}

// An exit that gives up on threads still running names each with what it runs, alike ones once
// with their count: here three window thumbnails whose snapshot never returns hold three of the
// blocking threads.
TEST(VedurProcess, TheExitNamesWhatEachThreadItGaveUpOnRuns) {
  const json faults = json::array({{{"call", "PrintWindow"}, {"kind", "hang"}}});
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_FAULTS", faults.dump()}});
  {
    ControlClient client(home.control_socket());
    const json targets = client.call("list_capture_targets");
    std::string window;
    for (const auto& t : targets.value("value", json::array())) {
      if (t["kind"] == "Window") {
        window = t["id"].get<std::string>();
        break;
      }
    }
    ASSERT_FALSE(window.empty()) << targets.dump();
    for (int i = 0; i < 3; ++i) client.send("get_capture_thumbnail", {{"targetId", window}});
    // A connection's calls start in the order it sent them: once a blocking call sent after the
    // thumbnails is answered, each of them runs.
    EXPECT_EQ(client.call("list_local_clips").value("type", ""), "resolve");
    client.send("quit_now");
  }
  EXPECT_EQ(vedur.wait(), 0);
  const std::string log = slurp(home.log_file());
  const std::string said = "the exit stopped waiting for threads still running: ";
  const size_t at = log.find(said);
  ASSERT_NE(at, std::string::npos) << log;
  const std::string threads = log.substr(at + said.size(), log.find('\n', at) - at - said.size());
  EXPECT_NE(threads.find("vedur-blocking (command get_capture_thumbnail) \u00d73"), std::string::npos) << threads;
  EXPECT_EQ(threads.find("vedur-blocking, vedur-blocking"), std::string::npos) << threads;
}

TEST(VedurProcess, ClosingTheWindowLogsTheExitLinesInOrder) {
  VedurHome home;
  // The desktop's notification-area host refuses the tray.
  VedurProcess vedur(home, {},
                     {{"VEDUR_FAULTS", R"([{"call":"RegisterStatusNotifierItem","message":"no host here"}])"}});
  {
    ControlClient client(home.control_socket());
    EXPECT_EQ(value(client.call("set_close_to_tray", {{"enabled", true}})), nullptr);
    client.op("window", {{"action", "close"}});  // no tray: closing quits anyway
  }
  EXPECT_EQ(vedur.wait(), 0);
  std::string log = slurp(home.log_file());
  size_t a = at(log, "[app_lib::shell::window][INFO] [Exit] window closed — quitting");
  size_t b = at(log, "[Exit] exit requested");
  size_t c = at(log, "[Exit] shutting down");
  ASSERT_NE(a, std::string::npos) << log;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_NE(at(log, "[Window] close button hides to tray"), std::string::npos);
  EXPECT_NE(at(log, "[app_lib::shell::tray][ERROR] [Startup] tray icon unavailable ("), std::string::npos) << log;
  EXPECT_NE(at(slurp(home.crash_log()), "] tray icon unavailable: "), std::string::npos);
}

TEST(VedurProcess, TerminationSignalIsAnExitRequest) {
  VedurHome home;
  VedurProcess vedur(home, {});
  { ControlClient client(home.control_socket()); }  // it is up
  ::kill(vedur.pid(), SIGTERM);
  EXPECT_EQ(vedur.wait(), 0);
  std::string log = slurp(home.log_file());
  EXPECT_LT(at(log, "[Exit] exit requested"), at(log, "[Exit] shutting down"));
  EXPECT_NE(at(log, "[Exit] shutting down"), std::string::npos);
  EXPECT_FALSE(fs::exists(home.control_socket())) << "the socket is removed on the way out";
}
