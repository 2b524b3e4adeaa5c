#include "os/shell/paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

using namespace vedur::os::shell;

namespace {

// Sets or clears environment variables for one scope.
struct Env {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  void set(const std::string& name, std::optional<std::string> value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
  ~Env() {
    for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
      if (it->second) ::setenv(it->first.c_str(), it->second->c_str(), 1);
      else ::unsetenv(it->first.c_str());
    }
  }
};

}  // namespace

TEST(Paths, FoldersFollowTheXdgVariablesAndLocalAppData) {
  struct Case {
    std::optional<std::string> config, data, local;
    std::string want_config, want_data, want_local;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, "/h/.config/id", "/h/.local/share/id",
       "/h/.local/share/id"},
      {"/c", "/d", "/l", "/c/id", "/d/id", "/l/id"},
      {"relative", "", std::nullopt, "/h/.config/id", "/h/.local/share/id", "/h/.local/share/id"},
  };
  for (const auto& c : cases) {
    Env env;
    env.set("HOME", "/h");
    env.set("XDG_CONFIG_HOME", c.config);
    env.set("XDG_DATA_HOME", c.data);
    env.set("LOCALAPPDATA", c.local);
    Paths p("id");
    EXPECT_EQ(p.app_config_dir().value(), c.want_config);
    EXPECT_EQ(p.app_data_dir().value(), c.want_data);
    EXPECT_EQ(p.app_local_data_dir().value(), c.want_local);
    EXPECT_EQ(p.app_log_dir().value(), fs::path(c.want_local) / "logs");
  }
  Env none;
  none.set("HOME", std::nullopt);
  none.set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_FALSE(Paths("id").app_config_dir());
}

TEST(Paths, RuntimeFolderIsPrivate) {
  fs::path base = fs::temp_directory_path() / fmt::format("vedur-paths-{}", ::getpid());
  fs::remove_all(base);
  fs::create_directories(base);
  Env env;
  env.set("XDG_RUNTIME_DIR", base.string());
  auto dir = Paths("id").runtime_dir();
  ASSERT_TRUE(dir) << dir.error();
  EXPECT_EQ(*dir, base / "id");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ::chmod(dir->c_str(), 0755);  // opened up by someone: closed again
  ASSERT_TRUE(ensure_private_dir(*dir));
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  fs::remove_all(base);
}
