// Clip reads that wait for clip memory, with the program's open-file limit at a desktop's usual
// 1,024: a waiting read holds no file, one connection is owed at most its bound of answers (the
// rest of its lines wait unread until some are answered), and meanwhile another client's clip
// list stays right. Once the memory is back, every read is answered with its clip, those that
// waited unread too; none fails for want of a descriptor.

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>

#include "core/base64.h"
#include "raw_connection.h"
#include "vedur_process.h"

using namespace vedur::testing;
using nlohmann::json;

namespace {

// The descriptors process `pid` holds open now.
size_t open_files_of(pid_t pid) {
  size_t n = 0;
  DIR* dir = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

TEST(VedurProcessWaitingReads, ReadsWaitingForClipMemoryHoldNoFilesAndOtherClientsListsStayRight) {
  // One clip's answer takes all the clip memory; the small clips' reads wait for it.
  constexpr size_t kLargestClip = size_t{1} << 20;
  constexpr size_t kBigClip = 600u << 10;
  constexpr size_t kSmallClip = 1u << 10;
  constexpr rlim_t kOpenFiles = 1024;  // a desktop's usual soft limit
  constexpr size_t kOwedBound = 1024;  // answers one connection may be owed (documented)
  constexpr size_t kReads = 1500;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_LARGEST_CLIP", std::to_string(kLargestClip)}});
  rlimit files{};
  ASSERT_EQ(::prlimit(vedur.pid(), RLIMIT_NOFILE, nullptr, &files), 0) << std::strerror(errno);
  files.rlim_cur = std::min(kOpenFiles, files.rlim_max);
  ASSERT_EQ(::prlimit(vedur.pid(), RLIMIT_NOFILE, &files, nullptr), 0) << std::strerror(errno);

  ControlClient lister(home.control_socket());
  const fs::path clips = fs::path(value(lister.call("get_clips_dir")).get<std::string>()) / "Desktop";
  fs::create_directories(clips);
  const fs::path big = clips / "clip-1700000000000.mp4";
  const fs::path small = clips / "clip-1700000000001.mp4";
  std::ofstream(big, std::ios::binary) << std::string(kBigClip, 'b');
  const std::string small_bytes(kSmallClip, 's');
  std::ofstream(small, std::ios::binary) << small_bytes;
  const size_t files_before = open_files_of(vedur.pid());

  // The holder's answer is on its way, unread: it holds all the clip memory.
  RawConnection holder(home.control_socket());  // never reads
  ASSERT_TRUE(holder.greeted()) << vedur.state_report();
  holder.send_all(json{{"id", 1}, {"cmd", "read_local_clip"}, {"args", {{"path", big.string()}}}}.dump() + "\n");
  ASSERT_TRUE(holder.readable()) << vedur.state_report();

  // A greedy client asks for far more reads than it may be owed answers. The lines are handled
  // in order: once a call sent after all but one of the first bound's reads is answered, they
  // wait for the clip memory; the rest of the reads then come to a connection owed its bound.
  ControlClient greedy(home.control_socket());
  std::map<int, json> answers;
  auto take = [&](const json& line) {
    const std::string type = line.value("type", "");
    if (type != "resolve" && type != "reject") return;
    EXPECT_TRUE(answers.emplace(line.value("id", -1), line).second) << "answered twice: " << line.dump().substr(0, 200);
  };
  for (size_t i = 0; i + 1 < kOwedBound; ++i) greedy.send("read_local_clip", {{"path", small.string()}});
  const int marker = greedy.send("get_clips_dir");
  while (!answers.contains(marker)) {
    auto line = greedy.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << answers.size() << " answers so far" << vedur.state_report();
    take(*line);
  }
  ASSERT_EQ(answers.size(), 1u) << "a read was answered while the clip memory was held";
  for (size_t i = kOwedBound - 1; i < kReads; ++i) greedy.send("read_local_clip", {{"path", small.string()}});

  // The reads that wait hold no file, and another client's list is right meanwhile.
  EXPECT_LT(open_files_of(vedur.pid()), files_before + 64)
      << kOwedBound << " reads waiting for clip memory hold files open";
  const json listed = value(lister.call("list_local_clips"));
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  std::set<std::string> paths;
  for (const auto& record : listed) paths.insert(record.value("path", ""));
  EXPECT_EQ(paths, (std::set<std::string>{big.string(), small.string()})) << listed.dump();

  // The holder goes, and its memory with it: every waiting read is answered with its clip.
  holder.close();
  while (answers.size() < kReads + 1) {
    auto line = greedy.next_line(vedur::test::kPatience);
    ASSERT_TRUE(line) << answers.size() << " of " << kReads + 1 << " answered" << vedur.state_report();
    take(*line);
  }
  size_t whole = 0;
  for (const auto& [id, a] : answers) {
    if (id == marker) continue;
    auto bytes = vedur::core::base64_decode(a.value("bytes", ""), vedur::core::Base64Padding::Canonical);
    if (bytes && std::string(bytes->begin(), bytes->end()) == small_bytes) {
      ++whole;
    } else {
      ADD_FAILURE() << "a read failed: " << a.dump().substr(0, 300);
    }
  }
  EXPECT_EQ(whole, kReads) << "each read was answered with its clip";
  EXPECT_EQ(value(lister.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
