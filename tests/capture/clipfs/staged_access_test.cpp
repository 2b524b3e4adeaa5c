// Reading and deleting staged clips by path against hostile trees: nothing outside the clips
// folder is ever read or deleted, whatever the path says and whatever changes after the check.

#include "capture/clips/staged_access.h"

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "capture/clipfs/clipfs_fixture.h"
#include "os/fs/tree.h"

namespace vedur::capture::clips {
namespace {

namespace stdfs = std::filesystem;

class StagedAccess : public test::ClipTree {
 protected:
  stdfs::path clips() const { return default_clips(); }
  stdfs::path outside() const { return root() / "outside"; }

  // What a read answers: the bytes as text, or the rejection.
  std::string read_answer(const std::string& path) {
    auto checked = check_staged_clip(app_data(), path);
    if (!checked) return "error: " + checked.error();
    auto bytes = read_clip_task(*checked);
    if (!bytes) return "error: " + bytes.error();
    return std::string(bytes->begin(), bytes->end());
  }
  std::string delete_answer(const std::string& path) {
    auto checked = check_staged_entry(app_data(), path);
    if (!checked) return "error: " + checked.error();
    auto done = delete_clip_task(*checked);
    if (!done) return "error: " + done.error();
    return "deleted";
  }
};

TEST_F(StagedAccess, WithoutAClipsFolderEveryPathIsRefusedFirst) {
  put(outside() / "clip-1.mp4", "secret");
  for (std::string p : {(outside() / "clip-1.mp4").string(), (clips() / "G/clip-1.mp4").string(),
                        std::string("nothing")}) {
    EXPECT_EQ(read_answer(p), "error: no staged clips folder") << p;
    EXPECT_EQ(delete_answer(p), "error: no staged clips folder") << p;
  }
  EXPECT_TRUE(exists(outside() / "clip-1.mp4"));
}

TEST_F(StagedAccess, TheCheckAnswersByTheCanonicalPathInItsOrder) {
  put(clips() / "G/clip-1.mp4", "inside");
  put(clips() / "G/notes.txt", "text");
  put(clips() / "G/CLIP-2.MP4", "caps");
  put(clips() / "clip-3.mp4", "loose");
  put(clips() / "G/deeper/clip-4.mp4", "deep");
  put(root() / "clips2/G/clip-1.mp4", "sibling");
  put(outside() / "clip-9.mp4", "secret");
  put(outside() / "anything.bin", "secret");
  link(outside() / "clip-9.mp4", clips() / "G/clip-5.mp4");    // inside -> outside
  link(clips() / "G/clip-1.mp4", outside() / "clip-6.mp4");     // outside -> inside
  link(clips() / "G", outside() / "gamelink");                   // a folder link from outside
  fifo(clips() / "G/clip-7.mp4");
  stdfs::create_directories(clips() / "G/clip-8.mp4");

  struct Row {
    std::string path;
    std::string answer;
  };
  const std::string in = (clips() / "G/clip-1.mp4").string();
  std::vector<Row> rows = {
      {in, "inside"},
      {(clips() / "G/clip-0.mp4").string(), "error: clip not found"},
      {(clips() / "Nope/clip-0.mp4").string(), "error: clip not found"},
      {(outside() / "anything.bin").string(), "error: not a staged clip"},
      {(outside() / "clip-9.mp4").string(), "error: not a staged clip"},
      {(clips() / "G/notes.txt").string(), "error: not a staged clip"},
      {(clips() / "G/CLIP-2.MP4").string(), "error: not a staged clip"},
      {(root() / "clips2/G/clip-1.mp4").string(), "error: not a staged clip"},
      {(clips() / "G/../../../outside/clip-9.mp4").string(), "error: not a staged clip"},
      {(clips() / "G/clip-5.mp4").string(), "error: not a staged clip"},
      {(clips() / "G/clip-7.mp4").string(), "error: not a staged clip"},
      {(clips() / "G/../G/./clip-1.mp4").string(), "inside"},
      {(outside() / "clip-6.mp4").string(), "inside"},
      {(outside() / "gamelink/clip-1.mp4").string(), "inside"},
      {(clips() / "clip-3.mp4").string(), "loose"},
      {(clips() / "G/deeper/clip-4.mp4").string(), "deep"},
      {(clips() / "G/clip-1.mp4").string() + std::string(1, '\0') + "x", "error: clip not found"},
  };
  for (const Row& r : rows) EXPECT_EQ(read_answer(r.path), r.answer) << r.path;

  // A folder named like a clip passes the check but is neither read nor deleted.
  auto folder = read_answer((clips() / "G/clip-8.mp4").string());
  EXPECT_EQ(folder.rfind("error: read clip: ", 0), 0u) << folder;
  auto gone = delete_answer((clips() / "G/clip-8.mp4").string());
  EXPECT_EQ(gone.rfind("error: delete clip: ", 0), 0u) << gone;
  EXPECT_TRUE(stdfs::is_directory(clips() / "G/clip-8.mp4"));

  // A relative path counts from the current folder.
  auto cwd = stdfs::current_path();
  stdfs::current_path(clips() / "G");
  EXPECT_EQ(read_answer("clip-1.mp4"), "inside");
  EXPECT_EQ(read_answer("../../../outside/clip-9.mp4"), "error: not a staged clip");
  stdfs::current_path(cwd);

  // A delete takes the entry the path names: a link outside the clips folder is no clip of it
  // (and the clip it leads to is another file), one inside that leads out is none either.
  EXPECT_EQ(delete_answer((clips() / "G/clip-5.mp4").string()), "error: not a staged clip");
  EXPECT_EQ(delete_answer((outside() / "clip-6.mp4").string()), "error: not a staged clip");
  EXPECT_EQ(delete_answer((clips() / "G/clip-0.mp4").string()), "error: clip not found");
  EXPECT_EQ(delete_answer((clips() / "G/clip-7.mp4").string()), "error: not a staged clip");
  EXPECT_EQ(delete_answer((clips() / "G/clip-1.mp4").string() + std::string(1, '\0') + "x"), "error: clip not found");
  EXPECT_TRUE(exists(clips() / "G/clip-1.mp4"));
  EXPECT_TRUE(exists(outside() / "clip-6.mp4"));
  EXPECT_TRUE(exists(clips() / "G/clip-5.mp4"));
  // Through a folder link from outside, the entry is the clip's own: it goes.
  EXPECT_EQ(delete_answer((outside() / "gamelink/clip-1.mp4").string()), "deleted");
  EXPECT_FALSE(exists(clips() / "G/clip-1.mp4"));
  EXPECT_EQ(test::slurp(outside() / "clip-9.mp4"), "secret");
  EXPECT_EQ(test::slurp(outside() / "anything.bin"), "secret");
}

TEST_F(StagedAccess, AReadAnswersTheFileExactly) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7 + (i >> 9)));
  put(clips() / "G/clip-1.mp4", bytes);
  EXPECT_EQ(read_answer((clips() / "G/clip-1.mp4").string()), bytes);
}

TEST_F(StagedAccess, DeletingTheLastClipRemovesItsFolder) {
  put(clips() / "A/clip-1.mp4", "a");
  put(clips() / "A/clip-2.mp4", "b");
  put(clips() / "B/clip-3.mp4", "c");
  EXPECT_EQ(delete_answer((clips() / "A/clip-1.mp4").string()), "deleted");
  EXPECT_TRUE(stdfs::is_directory(clips() / "A")) << "still holds a clip";
  EXPECT_EQ(delete_answer((clips() / "A/clip-2.mp4").string()), "deleted");
  EXPECT_FALSE(exists(clips() / "A"));
  EXPECT_EQ(delete_answer((clips() / "A/clip-2.mp4").string()), "error: clip not found");
  EXPECT_EQ(delete_answer((clips() / "B/clip-3.mp4").string()), "deleted");
  // A loose clip directly in the clips folder takes the emptied clips folder with it.
  put(clips() / "clip-4.mp4", "d");
  EXPECT_EQ(delete_answer((clips() / "clip-4.mp4").string()), "deleted");
  EXPECT_FALSE(exists(clips()));
  EXPECT_TRUE(exists(root() / "appdata"));
}

// A folder on the checked way is swapped for a link to an outside copy of the same tree after
// the check: the read and the delete fail, and the outside copy is never touched.
TEST_F(StagedAccess, AFolderSwappedForALinkAfterTheCheckIsNeverFollowed) {
  struct Row {
    std::string swapped;  // relative to the application data folder
  };
  for (const Row& r : std::initializer_list<Row>{{"clips/G"}, {"clips"}, {"clips/G/sub"}}) {
    SCOPED_TRACE(r.swapped);
    std::error_code ec;
    stdfs::remove_all(root() / "appdata/clips", ec);
    stdfs::remove_all(outside(), ec);
    stdfs::remove_all(root() / "moved-away", ec);
    put(clips() / "G/sub/clip-1.mp4", "inside");
    put(outside() / "G/sub/clip-1.mp4", "secret");
    // The outside tree mirrors what the swapped folder holds.
    stdfs::path swapped = root() / "appdata" / r.swapped;
    stdfs::path mirror = outside() / stdfs::path(r.swapped).lexically_relative("clips");
    auto checked = check_staged_clip(app_data(), (clips() / "G/sub/clip-1.mp4").string());
    ASSERT_TRUE(checked) << checked.error();
    auto entry = check_staged_entry(app_data(), (clips() / "G/sub/clip-1.mp4").string());
    ASSERT_TRUE(entry) << entry.error();

    stdfs::rename(swapped, root() / "moved-away");
    link(mirror.lexically_normal(), swapped);

    auto read = read_clip_task(*checked);
    ASSERT_FALSE(read) << "read " << std::string(read->begin(), read->end());
    EXPECT_EQ(read.error().rfind("read clip: ", 0), 0u) << read.error();
    auto del = delete_clip_task(*entry);
    ASSERT_FALSE(del);
    EXPECT_EQ(del.error().rfind("delete clip: ", 0), 0u) << del.error();
    EXPECT_EQ(test::slurp(outside() / "G/sub/clip-1.mp4"), "secret");
  }
}

TEST_F(StagedAccess, AClipSwappedForALinkOrAFifoAfterTheCheckIsNeverOpened) {
  put(clips() / "G/clip-1.mp4", "inside");
  put(outside() / "secret.mp4", "secret");
  auto checked = check_staged_clip(app_data(), (clips() / "G/clip-1.mp4").string());
  ASSERT_TRUE(checked);
  auto entry = check_staged_entry(app_data(), (clips() / "G/clip-1.mp4").string());
  ASSERT_TRUE(entry);
  stdfs::remove(clips() / "G/clip-1.mp4");
  link(outside() / "secret.mp4", clips() / "G/clip-1.mp4");
  auto read = read_clip_task(*checked);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("read clip: ", 0), 0u);
  // Deleting removes the planted link inside the folder, never the file it points at.
  EXPECT_TRUE(delete_clip_task(*entry));
  EXPECT_FALSE(exists(clips() / "G/clip-1.mp4"));
  EXPECT_EQ(test::slurp(outside() / "secret.mp4"), "secret");

  put(clips() / "G/clip-2.mp4", "inside");
  auto checked2 = check_staged_clip(app_data(), (clips() / "G/clip-2.mp4").string());
  ASSERT_TRUE(checked2);
  stdfs::remove(clips() / "G/clip-2.mp4");
  fifo(clips() / "G/clip-2.mp4");
  auto fifo_read = read_clip_task(*checked2);  // no writer: a blocking open would hang
  ASSERT_FALSE(fifo_read);
  EXPECT_EQ(fifo_read.error().rfind("read clip: ", 0), 0u);
}

TEST_F(StagedAccess, APlannedVanishingBetweenCheckAndUseIsReportedAsTheTasksError) {
  put(clips() / "G/clip-1.mp4", "inside");
  auto checked = check_staged_clip(app_data(), (clips() / "G/clip-1.mp4").string());
  ASSERT_TRUE(checked);
  auto entry = check_staged_entry(app_data(), (clips() / "G/clip-1.mp4").string());
  ASSERT_TRUE(entry);
  os::sim::Fault f;
  f.call = "CreateFileW";
  f.code = ENOENT;
  f.times = 1;
  os::sim::FaultPlan::global().add(f);
  auto read = read_clip_task(*checked);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().rfind("read clip: ", 0), 0u);
  EXPECT_NE(read.error().find(std::strerror(ENOENT)), std::string::npos) << read.error();
  os::sim::FaultPlan::global().reset();
  f.call = "DeleteFileW";
  f.code = EACCES;
  os::sim::FaultPlan::global().add(f);
  auto del = delete_clip_task(*entry);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().rfind("delete clip: ", 0), 0u);
  EXPECT_TRUE(exists(clips() / "G/clip-1.mp4"));
}

// A thread keeps swapping the game folder between the real folder and a link to an outside
// copy while reads and deletes run: every read answers the inside bytes or an error, and the
// outside copy survives.
TEST_F(StagedAccess, ARacingSwapNeverReachesOutside) {
  put(clips() / "G/clip-1.mp4", "inside");
  put(clips() / "G/keep.txt", "keeps the folder");
  put(outside() / "G/clip-1.mp4", "secret");
  const stdfs::path real = clips() / "G.real";
  // Puts the clip back into the real game folder, whichever name it has now, never through
  // the link.
  auto restore = [&] {
    for (int tries = 0; tries < 1000; ++tries) {
      for (const auto& name : {real, clips() / "G"}) {
        auto dir = os::fs::open_dir_nofollow(name);
        if (!dir) continue;
        int fd = ::openat(dir->fd(), "clip-1.mp4", O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) continue;
        EXPECT_EQ(::write(fd, "inside", 6), 6);
        ::close(fd);
        return;
      }
    }
  };
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    std::error_code ec;
    while (!stop.load()) {
      stdfs::rename(clips() / "G", real, ec);
      stdfs::create_symlink(outside() / "G", clips() / "G", ec);
      std::this_thread::yield();
      stdfs::remove(clips() / "G", ec);
      stdfs::rename(real, clips() / "G", ec);
      std::this_thread::yield();
    }
  });
  // However the test body ends (a failed assertion returns at once), the swapper is stopped and
  // joined before it goes: a thread left joinable would end the whole test program.
  struct StopAndJoin {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~StopAndJoin() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
  } joined{stop, swapper};
  int reads = 0, refused = 0;
  for (int i = 0; i < 400; ++i) {
    std::string answer = read_answer((clips() / "G/clip-1.mp4").string());
    if (answer == "inside") ++reads;
    else ++refused;
    ASSERT_NE(answer, "secret");
    std::string del = delete_answer((clips() / "G/clip-1.mp4").string());
    if (del == "deleted") restore();
    ASSERT_EQ(test::slurp(outside() / "G/clip-1.mp4"), "secret") << "round " << i;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(test::slurp(outside() / "G/clip-1.mp4"), "secret");
  EXPECT_GT(reads + refused, 0);
}

}  // namespace
}  // namespace vedur::capture::clips
