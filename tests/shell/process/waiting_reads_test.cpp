// Clip reads that wait for clip memory, with the program's open-file limit at a desktop's usual
// 1,024: a waiting read holds no file, one connection is owed at most its bound of answers (the
// rest of its lines wait unread until some are answered), and meanwhile another client's clip
// list stays right. Once the memory is back, every read is answered with its clip, those that
// waited unread too; none fails for want of a descriptor. The reads waiting take turns by
// connection: another client's one read is served right after the clip being held, not behind a
// client's queue of reads.

#include <gtest/gtest.h>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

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

// Waits until nothing of the program runs or is ready to run, at three looks in a row: what its
// clients sent it has been handled as far as it goes without them (a line read wakes the thread
// that handles it, which wakes the next, so work under way always shows a thread ready to run).
bool handled_all_it_can(VedurProcess& vedur) {
  int quiet = 0;
  return vedur.eventually([&] {
    const auto work = work_of(vedur.pid());
    quiet = work && !work->busy ? quiet + 1 : 0;
    return quiet >= 3;
  });
}

// The lines a connection has sent whole so far, taken from what came.
struct Lines {
  std::string buffer;
  std::vector<json> take(const std::string& came) {
    buffer += came;
    std::vector<json> out;
    for (size_t end; (end = buffer.find('\n')) != std::string::npos;) {
      out.push_back(json::parse(buffer.substr(0, end), nullptr, false));
      buffer.erase(0, end + 1);
    }
    return out;
  }
};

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

// With room in the clip memory for one clip's answer at a time, client A queues many reads and
// takes its answers as they come; client B's one read, sent once A's reads wait, is served right
// after the clip A holds then, not behind A's queue. Judged by the order the answers come in.
TEST(VedurProcessWaitingReads, AnotherClientsReadIsServedRightAfterTheClipBeingHeldNotBehindAQueue) {
  constexpr size_t kLargestClip = size_t{1} << 20;  // the clip memory too
  constexpr size_t kClip = 300u << 10;
  // A clip's answer takes its bytes and their base64 text: one fits, two do not.
  static_assert(kClip + (kClip + 2) / 3 * 4 <= kLargestClip && 2 * (kClip + (kClip + 2) / 3 * 4) > kLargestClip);
  constexpr int kQueued = 16;
  VedurHome home;
  VedurProcess vedur(home, {"--headless"}, {{"VEDUR_LARGEST_CLIP", std::to_string(kLargestClip)}});
  ControlClient setup(home.control_socket());
  const fs::path clips = fs::path(value(setup.call("get_clips_dir")).get<std::string>()) / "Desktop";
  fs::create_directories(clips);
  const fs::path clip_a = clips / "clip-1700000000001.mp4";
  const fs::path clip_b = clips / "clip-1700000000002.mp4";
  const std::string bytes_a(kClip, 'a');
  const std::string bytes_b(kClip, 'b');
  std::ofstream(clip_a, std::ios::binary) << bytes_a;
  std::ofstream(clip_b, std::ios::binary) << bytes_b;

  RawConnection a(home.control_socket());
  RawConnection b(home.control_socket());
  ASSERT_TRUE(a.greeted() && b.greeted()) << vedur.state_report();
  std::string reads;
  for (int id = 1; id <= kQueued; ++id) {
    reads += json{{"id", id}, {"cmd", "read_local_clip"}, {"args", {{"path", clip_a.string()}}}}.dump() + "\n";
  }
  // A's first read holds the memory (its answer waits to be taken), the others wait for it.
  a.send_all(reads);
  ASSERT_TRUE(handled_all_it_can(vedur)) << vedur.state_report();
  b.send_all(json{{"id", 1}, {"cmd", "read_local_clip"}, {"args", {{"path", clip_b.string()}}}}.dump() + "\n");
  ASSERT_TRUE(handled_all_it_can(vedur)) << vedur.state_report();

  // Both take their answers as they come; the order they come in is noted.
  std::string order;
  Lines lines_a, lines_b;
  int answered_a = 0, answered_b = 0;
  while (answered_a < kQueued || answered_b < 1) {
    pollfd fds[2] = {{a.fd(), POLLIN, 0}, {b.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, int(std::chrono::milliseconds(vedur::test::kPatience).count()));
    ASSERT_GT(ready, 0) << "no answer came; so far " << order << vedur.state_report();
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      RawConnection& connection = i == 0 ? a : b;
      const std::string came = connection.available();
      ASSERT_FALSE(came.empty()) << "connection " << "ab"[i] << " closed; so far " << order << vedur.state_report();
      for (const json& line : (i == 0 ? lines_a : lines_b).take(came)) {
        ASSERT_FALSE(line.is_discarded());
        const std::string type = line.value("type", "");
        if (type == "event") continue;
        ASSERT_EQ(type, "resolve") << line.dump().substr(0, 300);
        auto clip = vedur::core::base64_decode(line.value("bytes", ""), vedur::core::Base64Padding::Canonical);
        ASSERT_TRUE(clip);
        EXPECT_EQ(std::string(clip->begin(), clip->end()), i == 0 ? bytes_a : bytes_b) << line.value("id", 0);
        order += "ab"[i];
        ++(i == 0 ? answered_a : answered_b);
      }
    }
  }
  // B's read came after A's first one, which held the memory then, and before A's third.
  EXPECT_LE(order.find('b'), 2u) << order;
  EXPECT_EQ(value(setup.call("quit_now")), nullptr);
  EXPECT_EQ(vedur.wait(), 0);
}
