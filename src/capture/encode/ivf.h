#pragma once
// AV1 IVF recordings: a debugging aid that writes a share's main-encoder bitstream to a file,
// starting at the first temporal unit that carries a sequence header.
//
// File layout (little-endian): a 32-byte header ("DKIF", version 0, header size 32, "AV01",
// width and height as 16-bit values, time base rate/scale = fps/1, frame count, 0), then per
// frame a 12-byte header (size of the data, 64-bit timestamp = the frame's index) and the
// temporal unit exactly as the encoder emitted it. The frame count is 0 until the recording is
// closed.
//
// A recorder belongs to the thread that created it.

#include <cstdint>
#include <filesystem>
#include <span>

#include "core/result.h"

namespace vedur::capture::encode {

inline constexpr size_t kIvfFileHeaderSize = 32;
inline constexpr size_t kIvfFrameHeaderSize = 12;

// An open recording. Dropping an open recorder closes it (`close_ivf_recording`).
class IvfRecorder {
 public:
  IvfRecorder() = default;
  explicit IvfRecorder(int fd) : file(fd) {}
  IvfRecorder(IvfRecorder&& other) noexcept;
  IvfRecorder& operator=(IvfRecorder&& other) noexcept;
  IvfRecorder(const IvfRecorder&) = delete;
  IvfRecorder& operator=(const IvfRecorder&) = delete;
  ~IvfRecorder();

  bool is_open() const { return file >= 0; }

  int file = -1;         // written unbuffered, every write a write-all
  uint32_t frames = 0;   // whole frames in the file
  bool started = false;  // a temporal unit with a sequence header has been written
  // A write failed: the file was cut back to its whole frames and nothing more is written.
  bool stopped = false;
  uint64_t end = kIvfFileHeaderSize;  // where the whole frames end
};

// Creates (or truncates) the file at `path` and writes the 32-byte header in one write. The
// error is the system's text of the failing call ("No such file or directory (os error 2)"), or
// what stands at the name instead of a file of its own, which is left as it is (a link, a FIFO,
// a device, a file with other names too: see os::fs::open_file_for_writing).
Result<IvfRecorder> create_ivf_recording(const std::filesystem::path& path, uint32_t width,
                                         uint32_t height, uint32_t fps);

// Appends one temporal unit when the recording has started or this unit starts it (it carries
// a sequence header); earlier units are skipped uncounted. A failed write stops the recording:
// it is logged, the file is cut back to its whole frames and later units are not written.
void write_ivf_frame(IvfRecorder& recorder, std::span<const uint8_t> data);

// Writes the frame count into the header (a failure is ignored), logs it and closes the file.
// Does nothing on a recorder that is not open.
void close_ivf_recording(IvfRecorder& recorder);

}  // namespace vedur::capture::encode
