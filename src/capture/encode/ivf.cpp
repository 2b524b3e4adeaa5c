#include "capture/encode/ivf.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "capture/encode/bitstream.h"
#include "core/log.h"
#include "os/fs/tree.h"

namespace vedur::capture::encode {

namespace {

constexpr char kLogTarget[] = "app_lib::capture::harness::ivf";
constexpr off_t kFrameCountOffset = 24;

void put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, static_cast<uint32_t>(v));
  put32(p + 4, static_cast<uint32_t>(v >> 32));
}

// "{message} (os error {code})".
std::string os_error_text(int code) {
  char buf[256];
  const char* msg = strerror_r(code, buf, sizeof buf);
  return fmt::format("{} (os error {})", msg, code);
}

// Writes all of `bytes` at the file offset (or at `at` when given), retrying short writes;
// 0 on success, else the error number of the write that failed.
int write_all(int fd, std::span<const uint8_t> bytes, off_t at = -1) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = at < 0 ? ::write(fd, bytes.data() + done, bytes.size() - done)
                             : ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                        at + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

std::array<uint8_t, kIvfFileHeaderSize> file_header(uint32_t width, uint32_t height,
                                                    uint32_t fps) {
  std::array<uint8_t, kIvfFileHeaderSize> h{};
  std::memcpy(h.data(), "DKIF", 4);
  put16(&h[4], 0);
  put16(&h[6], kIvfFileHeaderSize);
  std::memcpy(&h[8], "AV01", 4);
  put16(&h[12], width & 0xffff);
  put16(&h[14], height & 0xffff);
  put32(&h[16], fps);
  put32(&h[20], 1);
  put32(&h[24], 0);
  put32(&h[28], 0);
  return h;
}

}  // namespace

IvfRecorder::IvfRecorder(IvfRecorder&& other) noexcept
    : file(std::exchange(other.file, -1)),
      frames(other.frames),
      started(other.started),
      stopped(other.stopped),
      end(other.end) {}

IvfRecorder& IvfRecorder::operator=(IvfRecorder&& other) noexcept {
  if (this != &other) {
    close_ivf_recording(*this);
    file = std::exchange(other.file, -1);
    frames = other.frames;
    started = other.started;
    stopped = other.stopped;
    end = other.end;
  }
  return *this;
}

IvfRecorder::~IvfRecorder() { close_ivf_recording(*this); }

Result<IvfRecorder> create_ivf_recording(const std::filesystem::path& path, uint32_t width,
                                         uint32_t height, uint32_t fps) {
  // Never through a link, never waiting on a FIFO or a device that stands at the name.
  auto opened = os::fs::open_file_for_writing(path);
  if (!opened) {
    // A folder at the name fails as the system's own open would; what else stands there is named.
    const auto& e = opened.error();
    return Err(e.in_the_way && e.code != EISDIR ? e.text : os_error_text(e.code));
  }
  const int fd = *opened;
  const auto header = file_header(width, height, fps);
  if (int e = write_all(fd, header); e != 0) {
    ::close(fd);
    return Err(os_error_text(e));
  }
  return IvfRecorder(fd);
}

void write_ivf_frame(IvfRecorder& recorder, std::span<const uint8_t> data) {
  if (!recorder.is_open() || recorder.stopped) return;
  if (!recorder.started) {
    if (!has_av1_sequence_header(data)) return;
    recorder.started = true;
  }
  std::array<uint8_t, kIvfFrameHeaderSize> header;
  put32(&header[0], static_cast<uint32_t>(data.size()));
  put64(&header[4], recorder.frames);
  int e = write_all(recorder.file, header);
  if (e == 0) e = write_all(recorder.file, data);
  if (e == 0) {
    recorder.frames += 1;
    recorder.end += kIvfFrameHeaderSize + data.size();
    return;
  }
  // Whatever part of this frame reached the file is cut off again, so the file holds exactly
  // the frames its count will name; nothing is written after a failure.
  recorder.stopped = true;
  (void)::ftruncate(recorder.file, static_cast<off_t>(recorder.end));
  LOG_WARN(kLogTarget, "[NativeCapture] IVF recording stopped: write failed: {}",
           os_error_text(e));
}

void close_ivf_recording(IvfRecorder& recorder) {
  if (!recorder.is_open()) return;
  std::array<uint8_t, 4> count;
  put32(count.data(), recorder.frames);
  (void)write_all(recorder.file, count, kFrameCountOffset);
  LOG_INFO(kLogTarget, "[NativeCapture] IVF recording closed: {} frames", recorder.frames);
  ::close(std::exchange(recorder.file, -1));
}

}  // namespace vedur::capture::encode
