// The folder-tree calls on real trees: canonical paths and containment, listings, opening
// beneath a folder without links, moves that never replace, and their planned failures; reads of
// small files up to their bound, and file locks.

#include "os/fs/tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "capture/clipfs/clipfs_fixture.h"
#include "os/fs/data_files.h"
#include "os/fs/dir_handle.h"
#include "support/joined_thread.h"
#include "support/wait.h"

namespace vedur::os::fs {
namespace {

using test::ClipTree;
namespace stdfs = std::filesystem;

void plan_fault(std::string call, uint32_t code, uint64_t nth = 0) {
  sim::Fault f;
  f.call = std::move(call);
  f.code = code;
  f.nth = nth;
  sim::FaultPlan::global().add(f);
}

TEST(TreePaths, ContainmentComparesWholeComponents) {
  struct Row {
    const char* outer;
    const char* inner;
    bool inside;
  };
  for (const Row& r : std::initializer_list<Row>{
           {"/a/clips", "/a/clips", true},
           {"/a/clips", "/a/clips/G/clip-1.mp4", true},
           {"/a/clips", "/a/clips/clip-1.mp4", true},
           {"/a/clips", "/a/clips2/G/clip-1.mp4", false},
           {"/a/clips", "/a/clip", false},
           {"/a/clips", "/a", false},
           {"/a/clips", "/b/clips/x", false},
           {"/", "/anything", true},
       }) {
    EXPECT_EQ(path_contains(r.outer, r.inner), r.inside) << r.outer << " / " << r.inner;
  }
}

TEST(TreePaths, FiletimeCountsFrom1601AndSaturates) {
  EXPECT_EQ(filetime_from_unix(0, 0), 116'444'736'000'000'000u);
  EXPECT_EQ(filetime_from_unix(1, 999'999'999), 116'444'736'000'000'000u + 19'999'999u);
  EXPECT_EQ(filetime_from_unix(-11'644'473'600, 0), 0u);
  EXPECT_EQ(filetime_from_unix(-11'644'473'601, 0), 0u) << "before 1601";
  EXPECT_EQ(filetime_from_unix(INT64_MAX, 999'999'999), UINT64_MAX);
  EXPECT_EQ(filetime_from_unix(INT64_MIN, 0), 0u);
}

TEST_F(ClipTree, CanonicalPathResolvesLinksAndDotDot) {
  put(root() / "real/G/clip-1.mp4", "x");
  link(root() / "real", root() / "through");
  auto c = canonical_path(root() / "through/G/../G/clip-1.mp4");
  ASSERT_TRUE(c) << c.error().text;
  EXPECT_EQ(*c, root() / "real/G/clip-1.mp4");
  auto missing = canonical_path(root() / "real/G/clip-2.mp4");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ENOENT);
  EXPECT_FALSE(canonical_path(""));
}

// An open folder's own path is where it is now, however it was reached: moved after the open, it
// follows; removed, it has none. Its identity is the folder's, whatever name reaches it.
TEST_F(ClipTree, AnOpenFolderKnowsItsOwnPathAndIdentity) {
  put(root() / "real/G/clip-1.mp4", "x");
  link(root() / "real", root() / "through");
  auto opened = open_dir(root() / "through/G/../G");
  ASSERT_TRUE(opened) << opened.error().text;
  EXPECT_EQ(final_path(*opened).value_or("none"), root() / "real/G");
  auto direct = open_dir_nofollow(root() / "real/G");
  ASSERT_TRUE(direct) << direct.error().text;
  ASSERT_TRUE(stat_dir(*opened) && stat_dir(*direct));
  EXPECT_EQ(stat_dir(*opened)->inode, stat_dir(*direct)->inode);
  EXPECT_EQ(stat_dir(*opened)->kind, EntryKind::Dir);
  stdfs::rename(root() / "real/G", root() / "real/G (deleted)");
  EXPECT_EQ(final_path(*opened).value_or("none"), root() / "real/G (deleted)");
  stdfs::remove_all(root() / "real/G (deleted)");
  auto gone = final_path(*opened);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code, ENOENT);
}

// The steps of a resolution below the test's own folder (those above it are left out: an
// absolute link target is walked again from the root).
TEST_F(ClipTree, ResolutionStepsNameEveryFolderAndLinkTargetOnTheWay) {
  put(root() / "real/G/clip-1.mp4", "x");
  link(root() / "real", root() / "abs");
  link("real/G", root() / "rel");
  link(root() / "abs", root() / "chain");
  link(root() / "loop-b", root() / "loop-a");
  link(root() / "loop-a", root() / "loop-b");
  struct Row {
    std::string path;
    std::vector<std::string> steps;  // relative to root()
  };
  const std::vector<Row> rows = {
      {"real/G", {"real", "real/G"}},
      {"abs/G", {"real", "real", "real/G"}},
      {"rel/clip-1.mp4", {"real/G", "real", "real/G", "real/G/clip-1.mp4"}},
      {"chain/G", {"abs", "real", "real", "real/G"}},
      {"rel/../G", {"real/G", "real", "real/G", "real", "real/G"}},
      {"real/missing/../x", {"real", "real/x"}},
      {"real/G/clip-1.mp4/below", {"real", "real/G", "real/G/clip-1.mp4", "real/G/clip-1.mp4/below"}},
  };
  for (const Row& r : rows) {
    auto steps = resolution_steps(root() / r.path);
    ASSERT_TRUE(steps) << r.path << ": " << steps.error().text;
    std::vector<std::string> got;
    for (const stdfs::path& step : *steps) {
      if (step.native().rfind(root().native() + "/", 0) == 0) got.push_back(step.lexically_relative(root()).string());
    }
    EXPECT_EQ(got, r.steps) << r.path;
  }
  // A link to /proc/self/cwd passes through /proc, though it leads out of it.
  link("/proc/self/cwd", root() / "to-cwd");
  auto through_proc = resolution_steps(root() / "to-cwd/x");
  ASSERT_TRUE(through_proc);
  EXPECT_NE(std::find(through_proc->begin(), through_proc->end(), stdfs::path("/proc")), through_proc->end());
  EXPECT_EQ(through_proc->back(), stdfs::current_path() / "x");
  EXPECT_EQ(resolution_steps(root() / "loop-a/x").error().code, ELOOP);
  EXPECT_EQ(resolution_steps("relative/path").error().code, EINVAL);
}

TEST_F(ClipTree, ListingReportsKindSizeAndTimeWithoutFollowingLinks) {
  put(root() / "t/file", "12345");
  stdfs::create_directories(root() / "t/dir");
  link(root() / "t/file", root() / "t/link");
  fifo(root() / "t/fifo");
  set_mtime(root() / "t/file", 1'700'000'000);
  set_mtime(root() / "t/link", 86'400);
  auto listing = DirListing::open(root() / "t");
  ASSERT_TRUE(listing);
  std::map<std::string, DirEntry> seen;
  while (auto e = listing->next()) {
    ASSERT_TRUE(*e) << e->error().text;
    seen[(*e)->name] = **e;
  }
  ASSERT_EQ(seen.size(), 4u) << "no . or ..";
  EXPECT_EQ(seen["file"].kind, EntryKind::File);
  EXPECT_EQ(seen["file"].size, 5u);
  EXPECT_EQ(seen["file"].last_write, filetime_from_unix(1'700'000'000, 0));
  EXPECT_EQ(seen["dir"].kind, EntryKind::Dir);
  EXPECT_EQ(seen["link"].kind, EntryKind::Link);
  EXPECT_EQ(seen["link"].last_write, filetime_from_unix(86'400, 0)) << "the link's own time";
  EXPECT_EQ(seen["fifo"].kind, EntryKind::Other);
}

TEST_F(ClipTree, AnEntryThatCannotBeReadIsReportedAndTheListingGoesOn) {
  for (const char* n : {"a", "b", "c"}) put(root() / "t" / n, "x");
  plan_fault("FindNextFileW", EACCES, 2);
  auto listing = DirListing::open(root() / "t");
  ASSERT_TRUE(listing);
  int good = 0, bad = 0;
  while (auto e = listing->next()) (*e ? good : bad)++;
  EXPECT_EQ(good, 2);
  EXPECT_EQ(bad, 1);
  plan_fault("FindFirstFileW", EACCES);
  auto refused = DirListing::open(root() / "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EACCES);
}

TEST_F(ClipTree, OpeningBeneathAFolderFollowsNoLink) {
  put(root() / "in/G/sub/f", "inside");
  put(root() / "out/G/sub/f", "outside");
  link(root() / "out/G", root() / "in/L");
  auto in = open_dir_nofollow(root() / "in");
  ASSERT_TRUE(in) << in.error().text;
  struct Row {
    const char* relative;
    bool opens;
  };
  for (const Row& r : std::initializer_list<Row>{
           {"G", true}, {"G/sub", true}, {"", true}, {"L", false}, {"L/sub", false},
           {"..", false}, {"G/../G", false}, {"/etc", false}, {"G/sub/f", false}}) {
    EXPECT_EQ(bool(open_dir_beneath(*in, r.relative)), r.opens) << r.relative;
  }
  EXPECT_FALSE(open_dir_nofollow(root() / "in/L")) << "a link on the absolute way";
  EXPECT_FALSE(open_dir_nofollow("relative/path"));

  auto g = open_dir_beneath(*in, "G/sub");
  ASSERT_TRUE(g);
  auto f = open_file_beneath(*g, "f");
  ASSERT_TRUE(f) << f.error().text;
  auto bytes = f->read_to_end();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "inside");
}

TEST_F(ClipTree, OnlyARegularFileOpensForReadingAndAFifoNeverBlocks) {
  put(root() / "d/file", "abc");
  put(root() / "elsewhere", "secret");
  link(root() / "elsewhere", root() / "d/link");
  fifo(root() / "d/fifo");
  stdfs::create_directories(root() / "d/dir");
  auto d = open_dir_nofollow(root() / "d");
  ASSERT_TRUE(d);
  EXPECT_TRUE(open_file_beneath(*d, "file"));
  auto l = open_file_beneath(*d, "link");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, ELOOP);
  auto dir = open_file_beneath(*d, "dir");
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().code, EISDIR);
  // No writer ever opens the FIFO: a blocking open or read would hang here.
  auto f = open_file_beneath(*d, "fifo");
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().text.find("not a regular file"), std::string::npos) << f.error().text;
  EXPECT_FALSE(open_file_beneath(*d, "../elsewhere"));
}

// A small file is read whole only up to its bound. A larger one is refused from its size, never
// read (a sparse one of 1 GiB costs no time or memory); one whose size says less than it holds
// (a file of /proc says 0) is cut off one byte past the bound; a FIFO never blocks the read.
TEST_F(ClipTree, ASmallFileIsReadOnlyUpToItsBound) {
  const stdfs::path file = root() / "record.txt";
  struct Row {
    const char* name;
    std::function<stdfs::path()> arrange;
    uint64_t limit;
    std::string answer;  // the bytes, or "error: " and the failure's text
  };
  const std::vector<Row> rows = {
      {"under the bound", [&] { put(file, "0123456789"); return file; }, 11, "0123456789"},
      {"at the bound", [&] { put(file, "0123456789"); return file; }, 10, "0123456789"},
      {"one byte past it", [&] { put(file, "0123456789"); return file; }, 9,
       "error: " + file.string() + " holds 10 bytes, more than any record of the test (9 bytes)"},
      {"sparse, 1 GiB",
       [&] {
         put(file, "");
         stdfs::resize_file(file, uint64_t{1} << 30);
         return file;
       },
       1 << 20, "error: " + file.string() + " holds 1073741824 bytes, more than any record of the test (1048576 bytes)"},
      {"larger than its size says", [] { return stdfs::path("/proc/self/status"); }, 16,
       "error: /proc/self/status holds more than any record of the test (16 bytes)"},
      {"a FIFO", [&] { fifo(root() / "fifo"); return root() / "fifo"; }, 16,
       "error: read " + (root() / "fifo").string() + ": not a regular file"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    stdfs::remove(file, ec);
    const stdfs::path path = r.arrange();
    auto read = read_small_file(path, r.limit, "record of the test");
    EXPECT_EQ(read ? *read : "error: " + read.error(), r.answer);
  }
}

// A file's lock is its own: another open of it cannot take it while it is held, also once the
// descriptor it was taken through is closed; it ends when the lock goes. The lock tells whether
// a name still leads to its file.
TEST_F(ClipTree, AFileLockIsHeldByItsOwnerAlone) {
  put(root() / "G/.clip-1-0.part", "being written");
  auto dir = open_dir(root() / "G");
  ASSERT_TRUE(dir);
  std::optional<FileLock> held;
  {
    auto file = open_file_beneath(*dir, ".clip-1-0.part");
    ASSERT_TRUE(file);
    auto lock = lock_file(file->fd(), ".clip-1-0.part");
    ASSERT_TRUE(lock && *lock);
    held = std::move(**lock);
  }
  EXPECT_TRUE(held->is_named(*dir, ".clip-1-0.part"));
  auto other = open_file_beneath(*dir, ".clip-1-0.part");
  ASSERT_TRUE(other);
  auto refused = lock_file(other->fd(), ".clip-1-0.part");
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused) << "held by another open of the file";
  stdfs::rename(root() / "G/.clip-1-0.part", root() / "G/clip-1.mp4");
  EXPECT_FALSE(held->is_named(*dir, ".clip-1-0.part"));
  EXPECT_TRUE(held->is_named(*dir, "clip-1.mp4"));
  held.reset();
  auto taken = lock_file(other->fd(), "clip-1.mp4");
  ASSERT_TRUE(taken);
  EXPECT_TRUE(*taken) << "free once its holder let it go";
}

TEST_F(ClipTree, ReadOnceAnswersWhatOneReadReturns) {
  put(root() / "d/big", std::string(40000, 'z'));
  put(root() / "d/small", "tiny");
  auto d = open_dir_nofollow(root() / "d");
  ASSERT_TRUE(d);
  std::vector<char> buffer(16384);
  auto big = open_file_beneath(*d, "big");
  ASSERT_TRUE(big);
  EXPECT_EQ(*big->read_once(buffer), 16384u);
  EXPECT_EQ(big->size(), 40000u);
  auto small = open_file_beneath(*d, "small");
  ASSERT_EQ(*small->read_once(buffer), 4u);
  EXPECT_EQ(std::string(buffer.data(), 4), "tiny");
  plan_fault("ReadFile", EIO);
  auto failed = small->read_once(buffer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, EIO);
}

TEST_F(ClipTree, RenameAndLinkNeverReplace) {
  put(root() / "a", "A");
  put(root() / "b", "B");
  auto r = rename_noreplace(root() / "a", root() / "b");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, EEXIST);
  EXPECT_EQ(test::slurp(root() / "a"), "A");
  EXPECT_EQ(test::slurp(root() / "b"), "B");
  auto l = link_noreplace(root() / "a", root() / "b");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().code, EEXIST);
  EXPECT_EQ(test::slurp(root() / "b"), "B");
  ASSERT_TRUE(rename_noreplace(root() / "a", root() / "c"));
  EXPECT_FALSE(exists(root() / "a"));
  EXPECT_EQ(test::slurp(root() / "c"), "A");
}

TEST_F(ClipTree, PlannedFailuresCarryTheirErrno) {
  put(root() / "a", "A");
  struct Row {
    const char* call;
    int err;
    std::function<FsResult<void>()> run;
  };
  std::vector<Row> rows = {
      {"MoveFileExW", EXDEV, [&] { return rename_noreplace(root() / "a", root() / "x"); }},
      {"CreateHardLinkW", EACCES, [&] { return link_noreplace(root() / "a", root() / "x"); }},
      {"CopyFileExW", ENOSPC, [&] { return copy_to_new_file(root() / "a", root() / "x"); }},
      {"CopyFileExW", ENOSPC, [&] {
         auto dir = open_dir(root());
         return copy_to_new_file_between(*dir, "a", *dir, "x");
       }},
      {"MoveFileExW", EXDEV, [&] {
         auto dir = open_dir(root());
         return rename_noreplace_between(*dir, "a", *dir, "x");
       }},
      {"CreateDirectoryW", EACCES, [&] { return create_dirs(root() / "x/y"); }},
      {"DeleteFileW", ENOENT, [&] { return delete_file(root() / "a"); }},
      {"ReplaceFileW", ENOSPC, [&] { return write_file_replacing(root() / "a", "new"); }},
  };
  for (auto& row : rows) {
    sim::FaultPlan::global().reset();
    plan_fault(row.call, static_cast<uint32_t>(row.err));
    auto result = row.run();
    ASSERT_FALSE(result) << row.call;
    EXPECT_EQ(result.error().code, row.err) << row.call;
    EXPECT_NE(result.error().text.find(std::strerror(row.err)), std::string::npos) << result.error().text;
  }
  sim::FaultPlan::global().reset();
  EXPECT_EQ(test::slurp(root() / "a"), "A");
  EXPECT_FALSE(exists(root() / "x"));
}

TEST_F(ClipTree, AFailedCopyLeavesNoPartialFile) {
  put(root() / "src", std::string(3 << 20, 'q'));  // three chunks
  plan_fault("WriteFile", ENOSPC, 2);
  auto copied = copy_to_new_file(root() / "src", root() / "dst");
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().code, ENOSPC);
  EXPECT_FALSE(exists(root() / "dst"));
  sim::FaultPlan::global().reset();
  put(root() / "taken", "keep");
  auto clash = copy_to_new_file(root() / "src", root() / "taken");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, EEXIST);
  EXPECT_EQ(test::slurp(root() / "taken"), "keep");
  ASSERT_TRUE(copy_to_new_file(root() / "src", root() / "dst"));
  EXPECT_EQ(test::slurp(root() / "dst"), test::slurp(root() / "src"));
}

TEST_F(ClipTree, MovesBetweenOpenFoldersNeverReplaceNorFollowLinks) {
  put(root() / "a/clip", "A");
  put(root() / "b/clip", "B");
  put(root() / "outside", "O");
  link(root() / "outside", root() / "a/link");
  auto a = open_dir(root() / "a");
  auto b = open_dir(root() / "b");
  ASSERT_TRUE(a && b);
  auto clash = rename_noreplace_between(*a, "clip", *b, "clip");
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().code, EEXIST);
  EXPECT_EQ(test::slurp(root() / "b/clip"), "B");
  auto copy_clash = copy_to_new_file_between(*a, "clip", *b, "clip");
  ASSERT_FALSE(copy_clash);
  EXPECT_EQ(copy_clash.error().code, EEXIST);
  EXPECT_EQ(test::slurp(root() / "b/clip"), "B");
  auto through_link = copy_to_new_file_between(*a, "link", *b, "x");
  ASSERT_FALSE(through_link) << "a link is never copied through";
  EXPECT_EQ(through_link.error().code, ELOOP);
  // A rename moves the link itself: its target stays where it is.
  ASSERT_TRUE(rename_noreplace_between(*a, "link", *b, "link"));
  EXPECT_EQ(stdfs::read_symlink(root() / "b/link"), root() / "outside");
  EXPECT_EQ(test::slurp(root() / "outside"), "O");
  ASSERT_TRUE(rename_noreplace_between(*a, "clip", *b, "moved"));
  EXPECT_EQ(test::slurp(root() / "b/moved"), "A");
  ASSERT_TRUE(copy_to_new_file_between(*b, "moved", *a, "copied"));
  EXPECT_EQ(test::slurp(root() / "a/copied"), "A");
  EXPECT_EQ(test::slurp(root() / "b/moved"), "A") << "a copy keeps its source";
}

// A link is made beneath an open folder as written and never over anything of its name, also
// not over a link leading nowhere.
TEST_F(ClipTree, ALinkIsMadeBeneathAFolderNeverOverAnEntry) {
  put(root() / "a/clip", "A");
  link(root() / "nothing", root() / "a/dangling");
  auto a = open_dir(root() / "a");
  ASSERT_TRUE(a);
  ASSERT_TRUE(create_link_beneath(*a, "to-clip", "clip"));
  EXPECT_EQ(stdfs::read_symlink(root() / "a/to-clip"), "clip");
  EXPECT_EQ(test::slurp(root() / "a/to-clip"), "A");
  struct Row {
    const char* name;
    int code;
  };
  for (const Row& r : {Row{"clip", EEXIST}, Row{"dangling", EEXIST}, Row{"../up", EINVAL}, Row{"..", EINVAL}}) {
    SCOPED_TRACE(r.name);
    auto made = create_link_beneath(*a, r.name, "clip");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().code, r.code) << made.error().text;
  }
  EXPECT_EQ(test::slurp(root() / "a/clip"), "A");
  EXPECT_EQ(stdfs::read_symlink(root() / "a/dangling"), root() / "nothing");
  EXPECT_FALSE(exists(root() / "up"));
}

// A copy has no name until it is whole: while it runs, and after it fails or is cancelled, the
// folder it goes to shows nothing of it.
TEST_F(ClipTree, ACopyBetweenFoldersIsNamedOnlyWhenWhole) {
  put(root() / "from/src", std::string(3 << 20, 'q'));  // three chunks
  put(root() / "to/other", "x");
  auto from = open_dir(root() / "from");
  auto to = open_dir(root() / "to");
  ASSERT_TRUE(from && to);
  const std::vector<std::string> only_other{"other"};
  auto entries = [&] {
    std::vector<std::string> out;
    for (auto& e : stdfs::directory_iterator(root() / "to")) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };

  // Halfway: the second chunk waits.
  sim::Fault wait;
  wait.call = "WriteFile";
  wait.kind = sim::FaultKind::Hang;
  wait.nth = 2;
  sim::FaultPlan::global().add(wait);
  FsResult<void> running = tl::unexpected(FsError{});
  test::JoinedThread copier([&] { running = copy_to_new_file_between(*from, "src", *to, "dst"); },
                            [] { sim::FaultPlan::global().clear(); });
  (void)test::eventually([] { return sim::FaultPlan::global().calls("WriteFile") >= 2; });
  EXPECT_EQ(sim::FaultPlan::global().calls("WriteFile"), 2u);
  EXPECT_EQ(entries(), only_other) << "a copy in progress has no name";
  sim::FaultPlan::global().clear();
  copier.join();
  ASSERT_TRUE(running) << running.error().text;
  EXPECT_EQ(test::slurp(root() / "to/dst"), test::slurp(root() / "from/src"));
  ASSERT_EQ(::unlink((root() / "to/dst").c_str()), 0);

  sim::FaultPlan::global().reset();
  plan_fault("WriteFile", ENOSPC, 2);
  auto full = copy_to_new_file_between(*from, "src", *to, "dst");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ENOSPC);
  EXPECT_EQ(entries(), only_other);

  sim::FaultPlan::global().reset();
  int asked = 0;
  auto cancelled = copy_to_new_file_between(*from, "src", *to, "dst", [&] { return ++asked == 2; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, ECANCELED);
  EXPECT_EQ(entries(), only_other);
  EXPECT_EQ(test::slurp(root() / "from/src").size(), size_t(3 << 20));
}

TEST_F(ClipTree, AReplacingWriteIsWholeOrNothing) {
  put(root() / "s/setting", "old");
  ASSERT_TRUE(write_file_replacing(root() / "s/setting", "new value"));
  EXPECT_EQ(test::slurp(root() / "s/setting"), "new value");
  plan_fault("WriteFile", ENOSPC);
  EXPECT_FALSE(write_file_replacing(root() / "s/setting", "lost"));
  EXPECT_EQ(test::slurp(root() / "s/setting"), "new value");
  int entries = 0;
  for ([[maybe_unused]] auto& e : stdfs::directory_iterator(root() / "s")) ++entries;
  EXPECT_EQ(entries, 1) << "no temporary file left beside it";
}

}  // namespace
}  // namespace vedur::os::fs
