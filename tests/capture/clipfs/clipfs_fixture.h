#pragma once
// Real folder trees for the clips-folder tests: a fresh folder per test under the system's
// temporary folder, removed afterwards, with helpers to plant files, links and FIFOs.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "capture/clips/clips_folder.h"
#include "core/random.h"
#include "os/sim/fault_plan.h"
#include "support/files.h"

namespace vedur::test {

namespace clipfs_stdfs = std::filesystem;

class ClipTree : public ::testing::Test {
 protected:
  void SetUp() override {
    os::sim::FaultPlan::global().reset();
    root_ = clipfs_stdfs::temp_directory_path() /
            fmt::format("vedur-clipfs-{}-{:x}", ::getpid(), core::random_u64());
    clipfs_stdfs::create_directories(root_);
    root_ = clipfs_stdfs::canonical(root_);
    app_data_ = root_ / "appdata";
    clipfs_stdfs::create_directories(app_data_);
  }
  void TearDown() override {
    os::sim::FaultPlan::global().reset();
    std::error_code ec;
    clipfs_stdfs::remove_all(root_, ec);
  }

  const clipfs_stdfs::path& root() const { return root_; }
  clipfs_stdfs::path default_clips() const { return app_data_ / "clips"; }
  clipfs_stdfs::path setting_file() const { return app_data_ / "clips_dir.txt"; }

  // The application data folder as the shell would give it.
  capture::clips::AppDataDirFn app_data() const {
    auto dir = app_data_;
    return [dir]() -> Result<clipfs_stdfs::path> { return dir; };
  }

  // Writes `bytes` to `path`, creating its folders.
  static void put(const clipfs_stdfs::path& path, std::string_view bytes) {
    clipfs_stdfs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  static void link(const clipfs_stdfs::path& target, const clipfs_stdfs::path& at) {
    clipfs_stdfs::create_directories(at.parent_path());
    clipfs_stdfs::create_symlink(target, at);
  }
  static void fifo(const clipfs_stdfs::path& at) {
    clipfs_stdfs::create_directories(at.parent_path());
    ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
  }
  static bool exists(const clipfs_stdfs::path& p) {
    std::error_code ec;
    return clipfs_stdfs::exists(clipfs_stdfs::symlink_status(p, ec));
  }
  // Every entry below `dir`, links not followed, as relative path -> what it is: a file's bytes
  // (past 64 bytes, its size and a hash of them, so that a failure prints little), a link's
  // "-> target", and with `folders` each folder as "/".
  static std::map<std::string, std::string> tree_of(const clipfs_stdfs::path& dir, bool folders = false) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    if (!clipfs_stdfs::exists(clipfs_stdfs::symlink_status(dir, ec))) return out;
    for (auto it = clipfs_stdfs::recursive_directory_iterator(dir, ec);
         !ec && it != clipfs_stdfs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(dir).string();
      if (it->is_symlink()) {
        out[rel] = "-> " + clipfs_stdfs::read_symlink(it->path()).string();
      } else if (it->is_regular_file()) {
        std::string bytes = test::slurp(it->path());
        if (bytes.size() > 64) bytes = fmt::format("{} bytes, hash {:016x}", bytes.size(), std::hash<std::string>{}(bytes));
        out[rel] = std::move(bytes);
      } else if (folders && it->is_directory()) {
        out[rel] = "/";
      }
    }
    return out;
  }
  static void set_mtime(const clipfs_stdfs::path& p, int64_t unix_seconds) {
    struct timespec times[2] = {{unix_seconds, 0}, {unix_seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }

 private:
  clipfs_stdfs::path root_;
  clipfs_stdfs::path app_data_;
};

}  // namespace vedur::test
