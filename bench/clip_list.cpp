// Listing 1,000 staged clips (ten game folders of a hundred clips, each a 40 KB file whose moov
// lies in its first 16 KiB) against a plain loop that lists the same folders and reads the first
// 16 KiB of each file; the goal is at most 1.2 times the plain loop.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "capture/clips/clip_list.h"

using namespace vedur;

namespace {

namespace stdfs = std::filesystem;

std::string bench_be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
std::string bench_box(const char* type, const std::string& payload) {
  return bench_be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}
std::string bench_trak(uint32_t id, const char* handler, const char* name) {
  std::string tkhd = bench_box("tkhd", std::string(12, '\0') + bench_be32(id) + std::string(68, '\0'));
  std::string mdhd = bench_box("mdhd", std::string(12, '\0') + bench_be32(48000) + std::string(8, '\0'));
  std::string hdlr = bench_box("hdlr", std::string(8, '\0') + handler + std::string(12, '\0') + name + '\0');
  std::string stsd = bench_box("stsd", std::string(4, '\0') + bench_be32(1) + bench_box("Opus", std::string(120, '\0')));
  return bench_box("trak", tkhd + bench_box("mdia", mdhd + hdlr + bench_box("minf", bench_box("stbl", stsd))));
}

// A clip file's bytes: ftyp, a moov of four tracks, and an mdat up to 40 KB.
std::string bench_clip() {
  std::string mvhd = bench_box("mvhd", std::string(12, '\0') + bench_be32(1000) + bench_be32(30000) + std::string(80, '\0'));
  std::string bytes = bench_box("ftyp", std::string("isom") + bench_be32(0x200) + "isomiso6") +
                      bench_box("moov", mvhd + bench_trak(1, "vide", "Video") + bench_trak(2, "soun", "Game") +
                                            bench_trak(3, "soun", "Friends") + bench_trak(4, "soun", "Mic"));
  bytes += bench_box("mdat", std::string(40000 - bytes.size() - 8, 'm'));
  return bytes;
}

// The clips folder, made once for the run.
const stdfs::path& clips_folder() {
  static const stdfs::path dir = [] {
    stdfs::path d = stdfs::temp_directory_path() / fmt::format("vedur-bench-clips-{}", ::getpid());
    const std::string bytes = bench_clip();
    for (int g = 0; g < 10; ++g) {
      stdfs::path game = d / fmt::format("Game {}", g);
      stdfs::create_directories(game);
      for (int c = 0; c < 100; ++c) {
        std::ofstream(game / fmt::format("clip-{}.mp4", 1'700'000'000'000LL + g * 1000 + c), std::ios::binary)
            << bytes;
      }
    }
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(stdfs::temp_directory_path() / fmt::format("vedur-bench-clips-{}", ::getpid()), ec);
    });
    return d;
  }();
  return dir;
}

void BM_ListLocalClips(benchmark::State& state) {
  const stdfs::path& dir = clips_folder();
  size_t listed = 0;
  for (auto _ : state) {
    auto records = capture::clips::list_clips_task(dir);
    listed = records.size();
    if (listed != 1000 || records[0].duration_ms != 30000 || records[0].audio_tracks.size() != 3) {
      state.SkipWithError("the list is not what was made");
      return;
    }
    benchmark::DoNotOptimize(records.data());
  }
  state.counters["clips"] = static_cast<double>(listed);
}

// The reference: list the game folders and read 16 KiB of each file, nothing more.
void BM_PlainListAndRead16K(benchmark::State& state) {
  const stdfs::path& dir = clips_folder();
  std::string buf(16384, '\0');
  size_t files = 0;
  for (auto _ : state) {
    files = 0;
    DIR* top = ::opendir(dir.c_str());
    while (dirent* g = ::readdir(top)) {
      if (g->d_name[0] == '.') continue;
      int game_fd = ::openat(::dirfd(top), g->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      DIR* game = ::fdopendir(game_fd);
      while (dirent* e = ::readdir(game)) {
        if (e->d_name[0] == '.') continue;
        int fd = ::openat(::dirfd(game), e->d_name, O_RDONLY | O_CLOEXEC);
        benchmark::DoNotOptimize(::read(fd, buf.data(), buf.size()));
        ::close(fd);
        ++files;
      }
      ::closedir(game);
    }
    ::closedir(top);
    if (files != 1000) {
      state.SkipWithError("the folder is not what was made");
      return;
    }
  }
  state.counters["clips"] = static_cast<double>(files);
}

// The share of the list that is reading the moov: the same head parsed in memory.
void BM_ClipInfoFromHead(benchmark::State& state) {
  const std::string bytes = bench_clip().substr(0, 16384);
  for (auto _ : state) {
    auto info = capture::clips::clip_info_from_head(
        std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    benchmark::DoNotOptimize(info);
  }
}

}  // namespace

BENCHMARK(BM_ClipInfoFromHead);
BENCHMARK(BM_ListLocalClips)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainListAndRead16K)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
