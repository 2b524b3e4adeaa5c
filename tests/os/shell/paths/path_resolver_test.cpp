#include "os/shell/path_resolver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "os/shell/facility_app.h"

using namespace vedur::os::shell;
namespace fs = std::filesystem;

TEST(UserDirsFile, EntriesAsTheDesktopWritesThem) {
  const fs::path home = "/home/ann";
  struct Row {
    const char* text;
    const char* expect;  // null: no entry
  };
  const Row rows[] = {
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"  XDG_DOWNLOAD_DIR = \"$HOME/Ni\xC3\xB0urhal\"\r\n", "/home/ann/Ni\xC3\xB0urhal"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl/\"", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"", "/home/ann"},
      {"XDG_DOWNLOAD_DIR=\"$HOME\"", "/home/ann"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/a \\\"q\\\" \\$x \\\\ b\"", "/home/ann/a \"q\" $x \\ b"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/one\"\nXDG_DOWNLOAD_DIR=\"$HOME/two\"\n", "/home/ann/two"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/../etc\"", "/home/etc"},
      {"# XDG_DOWNLOAD_DIR=\"/commented\"\n", nullptr},
      {"XDG_DOWNLOAD_DIR=relative/dl", nullptr},
      {"XDG_DOWNLOAD_DIR=\"relative/dl\"", nullptr},
      {"XDG_DOWNLOAD_DIR=\"$HOMEX/dl\"", nullptr},
      {"XDG_DOWNLOAD_DIR=\"/a\"b\"", nullptr},
      {"XDG_DOWNLOAD_DIR_OLD=\"/a\"", nullptr},
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", nullptr},
      {"", nullptr},
  };
  for (const auto& r : rows) {
    auto got = user_dirs_entry(r.text, "XDG_DOWNLOAD_DIR", home);
    if (r.expect) {
      ASSERT_TRUE(got) << r.text;
      EXPECT_EQ(got->string(), r.expect) << r.text;
    } else {
      EXPECT_FALSE(got) << r.text << " -> " << got->string();
    }
  }
}

TEST(PathResolver, DownloadsFromTheFileThenTheEnvironmentThenTheHomeFolder) {
  vedur::test::XdgHome home;
  Paths paths("com.vedur.desktop");
  const fs::path root = home.root;
  // The environment's value, while the file names none.
  EXPECT_EQ(*resolve_base_dir(BaseDir::Download, paths), root / "Downloads");
  ::setenv("XDG_DOWNLOAD_DIR", "/from/env", 1);
  EXPECT_EQ(*resolve_base_dir(BaseDir::Download, paths), "/from/env");
  fs::create_directories(root / "config");
  std::ofstream(root / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Hla\xC3\xB0\"\n";
  EXPECT_EQ(*resolve_base_dir(BaseDir::Download, paths), root / "Hla\xC3\xB0");
  EXPECT_EQ(*paths.download_dir(), root / "Hla\xC3\xB0");
  fs::remove(root / "config" / "user-dirs.dirs");
  ::unsetenv("XDG_DOWNLOAD_DIR");
  EXPECT_EQ(*resolve_base_dir(BaseDir::Download, paths), root / "Downloads");
  EXPECT_EQ(*resolve_base_dir(BaseDir::Desktop, paths), root / "Desktop");
}

TEST(PathResolver, VariablesAtTheStartOnly) {
  vedur::test::XdgHome home;
  Paths paths("com.vedur.desktop");
  const std::string root = home.root.string();
  struct Row {
    const char* text;
    std::string expect;  // empty: an error
  };
  const Row rows[] = {
      {"$DOWNLOAD", root + "/Downloads"},
      {"$DOWNLOAD/a b/c.txt", root + "/Downloads/a b/c.txt"},
      {"$DOWNLOAD/", root + "/Downloads/"},
      {"$APPCONFIG/x", root + "/config/com.vedur.desktop/x"},
      {"$APPDATA", root + "/data/com.vedur.desktop"},
      {"$HOME", root},
      {"/plain/$DOWNLOAD", "/plain/$DOWNLOAD"},
      {"relative", "relative"},
      {"$DOWNLOADS", ""},
      {"$download", ""},
      {"$", ""},
      {"$DOWNLOADx/y", ""},
  };
  for (const auto& r : rows) {
    auto got = resolve_path_variables(r.text, paths);
    if (r.expect.empty()) {
      EXPECT_FALSE(got) << r.text;
    } else {
      ASSERT_TRUE(got) << r.text << ": " << got.error();
      EXPECT_EQ(got->string(), r.expect) << r.text;
    }
  }
  EXPECT_EQ(resolve_path_variables("$NOPE/x", paths).error(), "unknown path variable $NOPE");
}
