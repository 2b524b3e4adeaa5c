// AV1 IVF recordings, read back by ffprobe and decoded by dav1d.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture/encode/ivf.h"
#include "ivf_reader.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "video_decoders.h"

namespace vedur::capture::encode {
namespace {

namespace fs = std::filesystem;
using core::log::Level;
using Units = std::vector<std::vector<uint8_t>>;

constexpr char kLogTarget[] = "app_lib::capture::harness::ivf";

// av1_key_delta.ivf: 160x96, key, delta, delta, key, delta, delta; both keys carry a sequence
// header.
Units fixture_units() {
  std::string error;
  auto ivf = vedur_peers::read_ivf(std::string(VEDUR_FIXTURES) + "/video/av1_key_delta.ivf", &error);
  EXPECT_TRUE(ivf) << error;
  return ivf ? ivf->frames : Units{};
}

uint32_t le32(const std::string& bytes, size_t at) {
  auto b = [&](size_t i) { return uint32_t{static_cast<uint8_t>(bytes.at(at + i))}; };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

struct Probe {
  int status = -1;
  std::string output;  // stdout and stderr
};

// What ffprobe reads of the file: the stream (codec, size, time base, the header's frame count
// as duration_ts) and each packet's pts and size, one compact line each.
Probe ffprobe(const fs::path& file) {
  const std::string cmd =
      "ffprobe -v error -show_entries "
      "stream=codec_name,width,height,time_base,duration_ts:packet=pts,size -of compact '" +
      file.string() + "' 2>&1";
  Probe p;
  FILE* f = ::popen(("exec </dev/null; " + cmd).c_str(), "r");
  if (!f) return p;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f)) > 0) p.output.append(buf.data(), n);
  p.status = ::pclose(f);
  return p;
}

std::string expected_probe(const Units& frames, int width, int height, int fps) {
  std::string out;
  for (size_t i = 0; i < frames.size(); ++i) {
    out += "packet|pts=" + std::to_string(i) + "|size=" + std::to_string(frames[i].size()) + "\n";
  }
  out += "stream|codec_name=av1|width=" + std::to_string(width) +
         "|height=" + std::to_string(height) + "|time_base=1/" + std::to_string(fps) +
         "|duration_ts=" + std::to_string(frames.size()) + "\n";
  return out;
}

class IvfRecording : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "vedur-ivf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

TEST_F(IvfRecording, StartsAtTheFirstSequenceHeaderAndDecodes) {
  test::LogCapture logs;
  const Units units = fixture_units();
  ASSERT_EQ(units.size(), 6u);
  const fs::path path = dir_ / "share.ivf";
  auto rec = create_ivf_recording(path, 160, 96, 60);
  ASSERT_TRUE(rec) << rec.error();

  // The encoder's output from its second unit on: two inter frames come before the keyframe
  // that carries a sequence header.
  for (size_t i = 1; i < units.size(); ++i) write_ivf_frame(*rec, units[i]);
  const Units recorded(units.begin() + 3, units.end());
  EXPECT_EQ(rec->frames, 3u);
  EXPECT_EQ(le32(test::slurp(path), 24), 0u) << "the count is written on close";
  close_ivf_recording(*rec);
  EXPECT_FALSE(rec->is_open());

  const std::string bytes = test::slurp(path);
  const std::string header("DKIF\0\0\x20\0AV01\xa0\0\x60\0\x3c\0\0\0\1\0\0\0\3\0\0\0\0\0\0\0", 32);
  EXPECT_EQ(bytes.substr(0, 32), header);
  size_t pos = 32;
  for (size_t i = 0; i < recorded.size(); ++i) {
    ASSERT_LE(pos + 12, bytes.size());
    EXPECT_EQ(le32(bytes, pos), recorded[i].size());
    EXPECT_EQ(le32(bytes, pos + 4), i) << "timestamp low";
    EXPECT_EQ(le32(bytes, pos + 8), 0u) << "timestamp high";
    EXPECT_EQ(bytes.compare(pos + 12, recorded[i].size(),
                            std::string(recorded[i].begin(), recorded[i].end())), 0);
    pos += 12 + recorded[i].size();
  }
  EXPECT_EQ(pos, bytes.size());

  Probe probe = ffprobe(path);
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_EQ(probe.output, expected_probe(recorded, 160, 96, 60));

  // dav1d decodes every recorded frame into the pictures of the whole stream's last three.
  std::string error;
  auto ivf = vedur_peers::read_ivf(path.string(), &error);
  ASSERT_TRUE(ivf) << error;
  auto decoded = vedur_peers::decode_av1(ivf->frames);
  EXPECT_EQ(decoded.error, "");
  auto reference = vedur_peers::decode_av1(units);
  ASSERT_EQ(reference.pictures.size(), 6u) << reference.error;
  ASSERT_EQ(decoded.pictures.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(decoded.pictures[i] == reference.pictures[3 + i]);

  EXPECT_EQ(logs.messages(kLogTarget),
            std::vector<std::string>{"[NativeCapture] IVF recording closed: 3 frames"});
  EXPECT_EQ(logs.messages_at(Level::Info).size(), 1u);
}

TEST_F(IvfRecording, ClosedBeforeAnySequenceHeaderHoldsOnlyTheHeader) {
  test::LogCapture logs;
  const Units units = fixture_units();
  const fs::path path = dir_ / "empty.ivf";
  {
    auto rec = create_ivf_recording(path, 1920, 1080, 30);
    ASSERT_TRUE(rec) << rec.error();
    write_ivf_frame(*rec, units[1]);
    write_ivf_frame(*rec, units[2]);
    EXPECT_FALSE(rec->started);
    // Dropped without an explicit close.
  }
  const std::string bytes = test::slurp(path);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(le32(bytes, 24), 0u);
  // With no frame ffprobe's decoder notes the missing sequence header; the stream is read.
  Probe probe = ffprobe(path);
  EXPECT_EQ(probe.status, 0) << probe.output;
  EXPECT_NE(probe.output.find(expected_probe({}, 1920, 1080, 30)), std::string::npos)
      << probe.output;
  EXPECT_EQ(probe.output.find("packet|"), std::string::npos) << probe.output;
  EXPECT_EQ(logs.messages(kLogTarget),
            std::vector<std::string>{"[NativeCapture] IVF recording closed: 0 frames"});
}

TEST_F(IvfRecording, DroppingAnOpenRecorderFixesTheCount) {
  const Units units = fixture_units();
  const fs::path path = dir_ / "dropped.ivf";
  {
    auto rec = create_ivf_recording(path, 160, 96, 30);
    ASSERT_TRUE(rec) << rec.error();
    IvfRecorder moved = std::move(*rec);
    EXPECT_FALSE(rec->is_open());
    for (const auto& u : units) write_ivf_frame(moved, u);
  }
  EXPECT_EQ(le32(test::slurp(path), 24), 6u);
  Probe probe = ffprobe(path);
  EXPECT_EQ(probe.output, expected_probe(units, 160, 96, 30));
}

TEST_F(IvfRecording, HeaderKeepsTheLow16BitsOfTheSize) {
  const fs::path path = dir_ / "wide.ivf";
  auto rec = create_ivf_recording(path, 0x10000 + 640, 0x20000 + 360, 60);
  ASSERT_TRUE(rec) << rec.error();
  close_ivf_recording(*rec);
  const std::string bytes = test::slurp(path);
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(le32(bytes, 12), 640u | 360u << 16);
}

TEST_F(IvfRecording, CreateFailsWithTheSystemError) {
  auto missing = create_ivf_recording(dir_ / "no-such-dir" / "x.ivf", 160, 96, 30);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  auto directory = create_ivf_recording(dir_, 160, 96, 30);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "Is a directory (os error 21)");
}

// A recording never writes through what stands at its name: a link to another file, a FIFO (a
// reader holds it open, so an open that followed it would pour the header in rather than wait)
// or a file that has another name too are left as they are, and the error says what they are.
TEST_F(IvfRecording, CreateLeavesALinkAFifoOrAHardLinkedFileAsTheyAre) {
  const fs::path other = dir_ / "other.txt";
  std::ofstream(other) << "someone else's";
  fs::create_symlink(other, dir_ / "linked.ivf");
  ASSERT_EQ(::mkfifo((dir_ / "fifo.ivf").c_str(), 0600), 0);
  const int reader = ::open((dir_ / "fifo.ivf").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  fs::create_hard_link(other, dir_ / "hard.ivf");
  const struct {
    const char* name;
    const char* said;
  } rows[] = {
      {"linked.ivf", " is a link to "},
      {"fifo.ivf", " is a FIFO, not a regular file"},
      {"hard.ivf", " has other names too"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto rec = create_ivf_recording(dir_ / row.name, 160, 96, 30);
    ASSERT_FALSE(rec);
    EXPECT_EQ(rec.error().rfind((dir_ / row.name).string() + row.said, 0), 0u) << rec.error();
  }
  char c;
  EXPECT_LE(::read(reader, &c, 1), 0) << "nothing went into the FIFO";
  ::close(reader);
  EXPECT_EQ(test::slurp(other), "someone else's");
  EXPECT_TRUE(fs::is_symlink(dir_ / "linked.ivf"));
}

// A write fault: the file size limit (RLIMIT_FSIZE, with SIGXFSZ ignored) stops the second
// recorded frame at a chosen byte, so its header or data is written only in part. The
// recording runs in a child process that lowers the limit for itself; it raises the limit
// again afterwards and offers one more keyframe, which must not be appended. The child
// reports its warnings and frame counts through a pipe.
struct FaultCase {
  const char* name;
  long into_second_frame;  // bytes of the second frame's header and data that fit
};

TEST_F(IvfRecording, AFailedWriteLeavesOnlyWholeFrames) {
  const Units units = fixture_units();
  const FaultCase cases[] = {
      {"no byte of the second frame", 0},
      {"inside the frame header", 5},
      {"header only", 12},
      {"inside the data", 12 + 100},
      {"all but the last byte", 12 + static_cast<long>(units[4].size()) - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir_ / (std::string("fault-") + std::to_string(c.into_second_frame) + ".ivf");
    const long first_end = 32 + 12 + static_cast<long>(units[3].size());
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      std::string report;
      {
        test::LogCapture logs;
        ::signal(SIGXFSZ, SIG_IGN);
        auto rec = create_ivf_recording(path, 160, 96, 30);
        if (!rec) ::_exit(2);
        rlimit lim{};
        ::getrlimit(RLIMIT_FSIZE, &lim);
        const rlim_t hard = lim.rlim_max;
        lim.rlim_cur = static_cast<rlim_t>(first_end + c.into_second_frame);
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(3);
        for (size_t i = 1; i < units.size(); ++i) write_ivf_frame(*rec, units[i]);
        report += "frames=" + std::to_string(rec->frames) + "\n";
        lim.rlim_cur = hard;
        if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(4);
        write_ivf_frame(*rec, units[0]);
        report += "frames=" + std::to_string(rec->frames) + "\n";
        close_ivf_recording(*rec);
        for (const auto& m : logs.messages_at(Level::Warn)) report += "warn " + m + "\n";
      }
      const ssize_t written = ::write(fds[1], report.data(), report.size());
      ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 5);
    }
    ::close(fds[1]);
    std::string report;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    EXPECT_EQ(report,
              "frames=1\nframes=1\n"
              "warn [NativeCapture] IVF recording stopped: write failed: File too large (os "
              "error 27)\n");
    const std::string bytes = test::slurp(path);
    EXPECT_EQ(static_cast<long>(bytes.size()), first_end);
    EXPECT_EQ(le32(bytes, 24), 1u);
    Probe probe = ffprobe(path);
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_EQ(probe.output, expected_probe({units[3]}, 160, 96, 30));
    std::string error;
    auto ivf = vedur_peers::read_ivf(path.string(), &error);
    ASSERT_TRUE(ivf) << error;
    auto decoded = vedur_peers::decode_av1(ivf->frames);
    EXPECT_EQ(decoded.error, "");
    EXPECT_EQ(decoded.pictures.size(), 1u);
  }
}

}  // namespace
}  // namespace vedur::capture::encode
