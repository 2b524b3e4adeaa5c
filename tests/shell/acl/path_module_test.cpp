// The path module ("plugin:path|...") over the shell's path resolver, and the core modules this
// build admits but does not have yet.

#include <gtest/gtest.h>

#include "os/shell/facility_app.h"
#include "os/shell/plugins/path_module.h"

namespace {

using namespace vedur::os::shell::plugins;
using nlohmann::json;
using vedur::test::FacilityApp;
using vedur::test::XdgHome;

TEST(PathModule, AnswersFoldersOfTheResolverAndWorksOnPathsAsWritten) {
  XdgHome home;
  FacilityApp app{vedur::test::plugins(std::make_unique<PathModule>())};
  const std::string downloads = (home.root / "Downloads").string();
  const std::string config = (home.root / "config" / app.core->context->config.identifier).string();
  struct Row {
    const char* command;
    json args;
    json value;              // the answer when resolved
    const char* error;       // the rejection's text otherwise
  };
  const Row rows[] = {
      {"resolve_directory", {{"directory", "$DOWNLOAD"}}, downloads, nullptr},
      {"resolve_directory", {{"directory", "$DOWNLOAD"}, {"path", "clips/./a.mp4"}}, downloads + "/clips/a.mp4", nullptr},
      {"resolve_directory", {{"directory", "$DOWNLOAD"}, {"path", "../x"}}, (home.root / "x").string(), nullptr},
      {"resolve_directory", {{"directory", "$APPCONFIG"}}, config, nullptr},
      {"resolve_directory", {{"directory", "$HOME"}, {"path", "a"}}, (home.root / "a").string(), nullptr},
      {"resolve_directory", {{"directory", "$NOPE"}}, nullptr, "unknown folder variable \"$NOPE\""},
      {"resolve_directory", {{"directory", "DOWNLOAD"}}, nullptr, "unknown folder variable \"DOWNLOAD\""},
      {"resolve_directory", {{"directory", 3}}, nullptr, "`directory` must be a text"},
      {"resolve_directory", json::object(), nullptr, "missing field `directory`"},
      {"resolve", {{"paths", {"a", "../b", "c/"}}}, "/b/c", nullptr},  // the working folder is "/"
      {"resolve", {{"paths", {"/x", "y"}}}, "/x/y", nullptr},
      {"join", {{"paths", {"a", "b/", "./c"}}}, "a/b/c", nullptr},
      {"join", {{"paths", {"a", "/abs"}}}, "/abs", nullptr},
      {"join", {{"paths", {"a", 1}}}, nullptr, "`paths` must be a list of texts"},
      {"normalize", {{"path", "a/./b/../c/"}}, "a/c", nullptr},
      {"normalize", {{"path", ""}}, ".", nullptr},
      {"normalize", {{"path", "/.."}}, "/", nullptr},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b", nullptr},
      {"dirname", {{"path", "/a/b/"}}, "/a", nullptr},
      {"dirname", {{"path", "c.txt"}}, nullptr, "the path c.txt has no parent"},
      {"dirname", {{"path", "/"}}, nullptr, "the path / has no parent"},
      {"extname", {{"path", "/a/clip.tar.mp4"}}, "mp4", nullptr},
      {"extname", {{"path", "/a/.hidden"}}, nullptr, "the path /a/.hidden has no extension"},
      {"extname", {{"path", "/a/b."}}, nullptr, "the path /a/b. has no extension"},
      {"basename", {{"path", "/a/clip.mp4"}}, "clip.mp4", nullptr},
      {"basename", {{"path", "/a/clip.mp4"}, {"ext", ".mp4"}}, "clip", nullptr},
      {"basename", {{"path", "/a/clip.mp4"}, {"ext", ".txt"}}, "clip.mp4", nullptr},
      {"basename", {{"path", "/a/b/"}}, "b", nullptr},
      {"basename", {{"path", "/"}}, nullptr, "the path / has no base name"},
      {"is_absolute", {{"path", "/a"}}, true, nullptr},
      {"is_absolute", {{"path", "a/b"}}, false, nullptr},
      {"is_absolute", {{"path", 5}}, nullptr, "`path` must be a text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump());
    auto answer = app.call(std::string("plugin:path|") + row.command, row.args);
    if (row.error) {
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.value, row.error);
    } else {
      EXPECT_TRUE(answer.resolved) << answer.value;
      EXPECT_EQ(answer.value, row.value);
    }
  }
  EXPECT_EQ(app.call("plugin:path|nope").value, "Command plugin:path|nope not found");
}

// The commands run on the event loop: a path longer than the bound is refused before any work
// (a path of millions of components held the loop for many seconds), one at the bound is
// worked on. The joined paths count each part with a separator.
TEST(PathModule, RefusesPathsLongerThanTheBoundBeforeWorkingOnThem) {
  XdgHome home;
  FacilityApp app{vedur::test::plugins(std::make_unique<PathModule>())};
  const std::string at_bound = "/" + std::string(kMaxPathBytes - 1, 'a');
  const std::string past = at_bound + "b";
  const std::string half(kMaxPathBytes / 2, 'a');
  const std::string shorter(kMaxPathBytes / 2 - 1, 'a');  // with `half` and a separator: the bound
  const std::string path_error = "\"path\" is longer than 65536 bytes";
  const std::string paths_error = "\"paths\" are longer than 65536 bytes joined";
  struct Row {
    const char* command;
    json args;
    std::string error;  // empty: worked on
  };
  const Row rows[] = {
      {"normalize", {{"path", at_bound}}, ""},
      {"normalize", {{"path", past}}, path_error},
      {"dirname", {{"path", past}}, path_error},
      {"basename", {{"path", past}}, path_error},
      {"extname", {{"path", past}}, path_error},
      {"is_absolute", {{"path", past}}, path_error},
      {"basename", {{"path", "/a/b"}, {"ext", past}}, "\"ext\" is longer than 65536 bytes"},
      {"resolve_directory", {{"directory", "$HOME"}, {"path", past}}, path_error},
      {"join", {{"paths", {half, shorter}}}, ""},
      {"join", {{"paths", {half, half}}}, paths_error},
      {"resolve", {{"paths", {half, half}}}, paths_error},
      {"join", {{"paths", json(std::vector<std::string>(kMaxPathBytes + 1, ""))}}, ""},
      {"join", {{"paths", json(std::vector<std::string>(kMaxPathBytes + 2, ""))}}, paths_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.command) + " " + row.args.dump().substr(0, 60));
    auto answer = app.call(std::string("plugin:path|") + row.command, row.args);
    if (row.error.empty()) {
      EXPECT_TRUE(answer.resolved) << answer.value.dump().substr(0, 200);
    } else {
      EXPECT_FALSE(answer.resolved);
      EXPECT_EQ(answer.value, row.error);
    }
  }
}

TEST(UnbuiltModule, EveryCommandSaysItIsNotInThisBuildYet) {
  FacilityApp app{vedur::test::plugins(std::make_unique<UnbuiltModule>("menu"),
                                       std::make_unique<UnbuiltModule>("tray"))};
  for (const char* key : {"plugin:menu|popup", "plugin:menu|new", "plugin:tray|set_tooltip"}) {
    auto answer = app.call(key, {{"id", 1}});
    EXPECT_FALSE(answer.resolved);
    EXPECT_EQ(answer.value, std::string(key) + " is not available in this build yet");
  }
}

}  // namespace
