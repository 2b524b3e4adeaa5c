#include "core/private_file.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "support/files.h"

using namespace vedur::core;
namespace fs = std::filesystem;
using vedur::test::slurp;

namespace {

struct Tree {
  Tree() {
    root = fs::temp_directory_path() / fmt::format("vedur-private-{}-{}", ::getpid(), counter++);
    fs::remove_all(root);
    fs::create_directories(root / "shared");
    std::ofstream(victim()) << "victim\n";
  }
  ~Tree() { fs::remove_all(root); }
  fs::path shared() const { return root / "shared"; }  // as a LOCALAPPDATA others can write
  fs::path victim() const { return root / "victim.txt"; }
  fs::path logs() const { return shared() / "app" / "logs"; }

  static inline int counter = 0;
  fs::path root;
};

// Appends through the helper as the log and the crash log do: "app" and "logs" are owned.
bool append(const Tree& t, const std::string& text, PrivateOpenFailure* failure = nullptr) {
  int fd = open_private_append(t.logs().c_str(), 2, "x.log", failure);
  if (fd < 0) return false;
  EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  return true;
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

}  // namespace

TEST(PrivateFile, CreatesClosedFoldersAndFileAndAppends) {
  Tree t;
  ASSERT_TRUE(append(t, "one\n"));
  ASSERT_TRUE(append(t, "two\n"));
  EXPECT_EQ(slurp(t.logs() / "x.log"), "one\ntwo\n");
  EXPECT_EQ(mode_of(t.shared() / "app"), 0700u);
  EXPECT_EQ(mode_of(t.logs()), 0700u);
  EXPECT_EQ(mode_of(t.logs() / "x.log"), 0600u);
  // A missing leading folder (the user's choice of place) is created as well.
  EXPECT_GE(open_private_dir((t.root / "new" / "deeper" / "app").c_str(), 1, true), 0);
  EXPECT_TRUE(fs::is_directory(t.root / "new" / "deeper" / "app"));
  EXPECT_LT(open_private_dir("relative/app", 1, true), 0) << "only an absolute path";
}

// Nothing planted is followed or written, and the failure names what is wrong and where.
TEST(PrivateFile, NeverFollowsAPlantedLinkNorWritesIntoAnotherUsersFolder) {
  struct Case {
    const char* name;
    std::function<void(const Tree&)> plant;
    bool needs_root;
    std::function<std::string(const Tree&)> why;
  };
  const Case cases[] = {
      {"the file is a link to another file",
       [](const Tree& t) {
         fs::create_directories(t.logs());
         fs::create_symlink(t.victim(), t.logs() / "x.log");
       },
       false, [](const Tree& t) { return (t.logs() / "x.log").string() + " is a link"; }},
      {"the program's folder is a link",
       [](const Tree& t) {
         fs::create_directories(t.root / "elsewhere" / "logs");
         fs::create_symlink(t.root / "elsewhere", t.shared() / "app");
         fs::create_symlink(t.victim(), t.root / "elsewhere" / "logs" / "x.log");
       },
       false, [](const Tree& t) { return (t.shared() / "app").string() + " is a link"; }},
      {"the logs folder is a link",
       [](const Tree& t) {
         fs::create_directories(t.shared() / "app");
         fs::create_symlink(t.root, t.logs());
       },
       false, [](const Tree& t) { return t.logs().string() + " is a link"; }},
      {"the logs folder is a file",
       [](const Tree& t) {
         fs::create_directories(t.shared() / "app");
         std::ofstream(t.logs()) << "a file\n";
       },
       false, [](const Tree& t) { return t.logs().string() + " is not a folder"; }},
      {"the file is a FIFO", [](const Tree& t) {
         fs::create_directories(t.logs());
         ASSERT_EQ(::mkfifo((t.logs() / "x.log").c_str(), 0600), 0);
       },
       false, [](const Tree& t) { return (t.logs() / "x.log").string() + " is not a regular file"; }},
      {"another user owns the program's folder", [](const Tree& t) {
         fs::create_directories(t.logs());
         ASSERT_EQ(::chown((t.shared() / "app").c_str(), 65534, 65534), 0);
       },
       true, [](const Tree& t) { return (t.shared() / "app").string() + " belongs to another user"; }},
      {"another user owns the file", [](const Tree& t) {
         fs::create_directories(t.logs());
         std::ofstream(t.logs() / "x.log") << "theirs\n";
         ASSERT_EQ(::chown((t.logs() / "x.log").c_str(), 65534, 65534), 0);
       },
       true, [](const Tree& t) { return (t.logs() / "x.log").string() + " belongs to another user"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a folder away
    Tree t;
    c.plant(t);
    PrivateOpenFailure failure;
    EXPECT_FALSE(append(t, "planted\n", &failure));
    EXPECT_EQ(slurp(t.victim()), "victim\n");
    EXPECT_EQ(private_open_failure_text(t.logs().string(), "x.log", failure), c.why(t));
  }
  // A folder the system refuses to make is named with the system's reason.
  if (::geteuid() != 0) {
    Tree t;
    fs::permissions(t.shared(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    PrivateOpenFailure failure;
    EXPECT_FALSE(append(t, "x\n", &failure));
    EXPECT_EQ(private_open_failure_text(t.logs().string(), "x.log", failure),
              (t.shared() / "app").string() + ": Permission denied");
    fs::permissions(t.shared(), fs::perms::owner_all, fs::perm_options::replace);
  }
}
