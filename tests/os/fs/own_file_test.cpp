// The program's own files, written whole by replacing (write_file_replacing) or opened to be
// written as they grow (open_file_for_writing), with whatever else stands at their names: never
// written through, never waited on, left as it is and named in the error.

#include "os/fs/tree.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/files.h"
#include "support/joined_thread.h"
#include "support/log_capture.h"

namespace vedur::os::fs {
namespace {

namespace stdfs = std::filesystem;

class OwnFile : public ::testing::Test {
 public:
  // Keeps `fd` open until the test ends.
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

 protected:
  void SetUp() override {
    std::string tmpl = (stdfs::temp_directory_path() / "vedur-own-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    stdfs::create_directories(root_ / "own");
    stdfs::create_directories(root_ / "users");
    std::ofstream(root_ / "users" / "notes.txt") << "the user's notes";
  }
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  stdfs::path own(const std::string& name = "marker") const { return root_ / "own" / name; }
  stdfs::path notes() const { return root_ / "users" / "notes.txt"; }
  // The names in the program's folder: no temporary file may stay behind.
  std::vector<std::string> own_entries() const {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(root_ / "own")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  stdfs::path root_;
  std::vector<int> fds_;
};

// What a planted item is, and how the test sees that it was left alone.
struct Planted {
  const char* name;
  std::function<void(OwnFile&, const stdfs::path&)> plant;
  const char* said;  // what the error calls it
  std::function<bool(const stdfs::path&)> left;
};

bool is_link_to(const stdfs::path& p, const stdfs::path& to) {
  return stdfs::is_symlink(stdfs::symlink_status(p)) && stdfs::read_symlink(p) == to;
}

// A FIFO whose reading end the test holds open (non-blocking): a writer that opened it would not
// block but pour into it, which the test then finds; without a reader a blocking open would
// hang, which no row may do either (the second FIFO row).
std::vector<Planted> planted_items(const stdfs::path& notes) {
  return {
      {"a link to another file of the user's",
       [notes](OwnFile&, const stdfs::path& p) { stdfs::create_symlink(notes, p); },
       "a link to ",
       [notes](const stdfs::path& p) { return is_link_to(p, notes); }},
      {"a dangling link", [](OwnFile&, const stdfs::path& p) { stdfs::create_symlink(p.parent_path() / "nowhere", p); },
       "a link to ",
       [](const stdfs::path& p) {
         return is_link_to(p, p.parent_path() / "nowhere") && !stdfs::exists(p.parent_path() / "nowhere");
       }},
      {"a link to a device", [](OwnFile&, const stdfs::path& p) { stdfs::create_symlink("/dev/null", p); },
       "a link to /dev/null", [](const stdfs::path& p) { return is_link_to(p, "/dev/null"); }},
      {"a FIFO with a reader",
       [](OwnFile& t, const stdfs::path& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         ASSERT_GE(t.keep(::open(p.c_str(), O_RDONLY | O_NONBLOCK)), 0);
       },
       "a FIFO",
       [](const stdfs::path& p) {
         // Nothing was poured into it: its reader finds it empty.
         const int fd = ::open(p.c_str(), O_RDONLY | O_NONBLOCK);
         char c;
         const ssize_t n = fd >= 0 ? ::read(fd, &c, 1) : 1;
         if (fd >= 0) ::close(fd);
         return stdfs::is_fifo(stdfs::symlink_status(p)) && n <= 0;
       }},
      {"a FIFO nobody reads", [](OwnFile&, const stdfs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "a FIFO", [](const stdfs::path& p) { return stdfs::is_fifo(stdfs::symlink_status(p)); }},
      {"a folder with something in it",
       [](OwnFile&, const stdfs::path& p) {
         stdfs::create_directories(p);
         std::ofstream(p / "inside") << "kept";
       },
       "a folder", [](const stdfs::path& p) { return test::slurp(p / "inside") == "kept"; }},
      {"an empty folder", [](OwnFile&, const stdfs::path& p) { stdfs::create_directories(p); }, "a folder",
       [](const stdfs::path& p) { return stdfs::is_directory(stdfs::symlink_status(p)); }},
      {"a socket",
       [](OwnFile& t, const stdfs::path& p) {
         const int fd = t.keep(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.native().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       "a socket", [](const stdfs::path& p) { return stdfs::is_socket(stdfs::symlink_status(p)); }},
  };
}

TEST_F(OwnFile, NeitherWayOfWritingTouchesWhatElseStandsAtTheNameAndBothSayWhat) {
  // Each way of writing, as the error it ends with (none: it wrote).
  struct Writer {
    const char* name;
    std::function<std::optional<FsError>(const stdfs::path&)> write;
  };
  const Writer writers[] = {
      {"replacing", [](const stdfs::path& p) -> std::optional<FsError> {
         auto written = write_file_replacing(p, "8.18.3");
         if (written) return std::nullopt;
         return written.error();
       }},
      {"opening", [this](const stdfs::path& p) -> std::optional<FsError> {
         auto opened = open_file_for_writing(p);
         if (opened) {
           keep(*opened);
           return std::nullopt;
         }
         return opened.error();
       }},
  };
  int n = 0;
  for (const Writer& writer : writers) {
    for (const Planted& item : planted_items(notes())) {
      SCOPED_TRACE(std::string(writer.name) + ", " + item.name);
      const stdfs::path file = own("file-" + std::to_string(n++));
      item.plant(*this, file);
      auto error = writer.write(file);
      ASSERT_TRUE(error);
      EXPECT_TRUE(error->in_the_way);
      EXPECT_EQ(error->text.rfind(file.string() + " is " + item.said, 0), 0u) << error->text;
      EXPECT_NE(error->text.find("it is left as it is"), std::string::npos) << error->text;
      EXPECT_TRUE(item.left(file));
      EXPECT_EQ(test::slurp(notes()), "the user's notes");
    }
  }
  // Nothing but the planted items: no temporary file of a refused write stays.
  EXPECT_EQ(own_entries().size(), size_t(n));
}

TEST_F(OwnFile, ARegularFileIsReplacedWholeWhateverItsModeAndItsOtherNames) {
  // Created with the mode asked for, without a line end added.
  ASSERT_TRUE(write_file_replacing(own(), "8.18.3", {.mode = 0600}));
  EXPECT_EQ(test::slurp(own()), "8.18.3");
  EXPECT_EQ(stdfs::status(own()).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);

  // A file of another mode (read-only) that another name shares: the name gets the new content,
  // the other name keeps the old.
  stdfs::permissions(own(), stdfs::perms::owner_read);
  stdfs::create_hard_link(own(), root_ / "users" / "kept");
  ASSERT_TRUE(write_file_replacing(own(), "8.19.0, a longer one", {.mode = 0600, .flush = false}));
  EXPECT_EQ(test::slurp(own()), "8.19.0, a longer one");
  EXPECT_EQ(test::slurp(root_ / "users" / "kept"), "8.18.3");
  ASSERT_TRUE(write_file_replacing(own(), "1"));
  EXPECT_EQ(test::slurp(own()), "1");
  EXPECT_EQ(own_entries(), std::vector<std::string>{"marker"});

  // The folder it lies in is the caller's: reached through a link, it is written.
  stdfs::create_directory_symlink(root_ / "own", root_ / "via");
  ASSERT_TRUE(write_file_replacing(root_ / "via" / "marker", "2"));
  EXPECT_EQ(test::slurp(own()), "2");

  // A folder that is not there: an ordinary failure, not a refusal.
  auto missing = write_file_replacing(root_ / "absent" / "marker", "x");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().in_the_way);
  EXPECT_EQ(missing.error().code, ENOENT);
}

// A write that was cut short (the process killed between the temporary file's creation and its
// rename) leaves that file behind; the next write of the same file removes it, and says so. It
// removes nothing else: no other file's leftovers, no name that only looks like one, nothing but
// a regular file (a link is not followed), and not the temporary file of a write still under
// way, which holds it locked.
TEST_F(OwnFile, AWriteRemovesWhatEarlierWritesOfItsFileLeftBehindAndNothingElse) {
  const std::vector<std::string> leftovers = {".marker.0123456789abcdef.tmp", ".marker.fedcba9876543210.tmp"};
  for (const auto& name : leftovers) std::ofstream(own(name)) << "half a marker";
  const std::vector<std::string> lookalikes = {
      ".marker.0123456789ABCDEF.tmp",  // not a name it makes: its digits are lower-case
      ".marker.0123456789abcde.tmp",   // 15 digits
      ".marker.0123456789abcdef0.tmp",  // 17 digits
      ".marker.0123456789abcdef.part",
      ".marker.0123456789abcdef.tmp~",
      "marker.0123456789abcdef.tmp",
      ".other.0123456789abcdef.tmp",     // another file's
      ".marker.x.0123456789abcdef.tmp",  // the file "marker.x"'s
  };
  for (const auto& name : lookalikes) std::ofstream(own(name)) << "kept";
  // Things of a leftover's name that are no regular file.
  std::vector<std::pair<std::string, Planted>> planted;
  int n = 0;
  for (const Planted& item : planted_items(notes())) {
    const std::string name = fmt::format(".marker.{:016x}.tmp", 0xa0 + n++);
    item.plant(*this, own(name));
    planted.emplace_back(name, item);
  }
  // The temporary file of a write under way (elsewhere), locked by it.
  const std::string under_way = ".marker.00000000000000ff.tmp";
  std::ofstream(own(under_way)) << "being written";
  const int held = keep(::open(own(under_way).c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  test::LogCapture log;
  ASSERT_TRUE(write_file_replacing(own(), "8.19.0"));
  EXPECT_EQ(test::slurp(own()), "8.19.0");
  std::vector<std::string> expected = lookalikes;
  for (const auto& [name, item] : planted) expected.push_back(name);
  expected.push_back(under_way);
  expected.push_back("marker");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(own_entries(), expected);
  for (const auto& [name, item] : planted) EXPECT_TRUE(item.left(own(name))) << item.name;
  EXPECT_EQ(test::slurp(own(under_way)), "being written");
  EXPECT_EQ(test::slurp(notes()), "the user's notes");
  std::vector<std::string> said;
  for (const auto& line : log.lines()) said.push_back(line.message);
  std::sort(said.begin(), said.end());
  std::vector<std::string> removed;
  for (const auto& name : leftovers) {
    removed.push_back("removed " + own(name).string() + ": a temporary file left behind by a write of " +
                      own().string() + " that was cut short");
  }
  EXPECT_EQ(said, removed);
}

// Writes of one file at the same time, in one process or several: each one's clean-up leaves
// the others' temporary files alone, so every write succeeds, and none leaves one behind.
TEST_F(OwnFile, WritesOfOneFileAtTheSameTimeAllSucceed) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 100;
  std::vector<std::string> failures[kWriters];
  {
    std::vector<test::JoinedThread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        for (int i = 0; i < kWrites; ++i) {
          auto written = write_file_replacing(own(), fmt::format("{} {}", w, i), {.flush = false});
          if (!written) failures[w].push_back(written.error().text);
        }
      });
    }
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(failures[w], std::vector<std::string>{}) << "writer " << w;
  EXPECT_EQ(own_entries(), std::vector<std::string>{"marker"});
}

TEST_F(OwnFile, AnOpenForWritingEmptiesItsOwnFileAndRefusesOneWithOtherNames) {
  std::ofstream(own("rec.ivf")) << "an older recording";
  auto opened = open_file_for_writing(own("rec.ivf"));
  ASSERT_TRUE(opened) << opened.error().text;
  keep(*opened);
  EXPECT_EQ(::fcntl(*opened, F_GETFL) & O_NONBLOCK, 0) << "handed over blocking";
  ASSERT_EQ(::write(*opened, "IVF", 3), 3);
  EXPECT_EQ(test::slurp(own("rec.ivf")), "IVF");

  auto fresh = open_file_for_writing(own("new.ivf"), 0600);
  ASSERT_TRUE(fresh) << fresh.error().text;
  keep(*fresh);
  EXPECT_EQ(stdfs::status(own("new.ivf")).permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // A second name elsewhere would change with it: refused, both keep their content.
  stdfs::create_hard_link(notes(), own("shared.ivf"));
  auto shared = open_file_for_writing(own("shared.ivf"));
  if (shared) keep(*shared);
  ASSERT_FALSE(shared);
  EXPECT_TRUE(shared.error().in_the_way);
  EXPECT_NE(shared.error().text.find("has other names too"), std::string::npos) << shared.error().text;
  EXPECT_EQ(test::slurp(notes()), "the user's notes");
}

}  // namespace
}  // namespace vedur::os::fs
