#pragma once
// The bytes of one control line, in a buffer of its own. The control socket reads a client's
// line into it as it comes and hands the buffer over as the line once its line feed is there, so
// a long line is never copied: once the buffer is large, it is given the address space of the
// longest line it may come to at once (memory comes only with the bytes written into it), and
// grows in place from then on; where that address space is not to be had, it grows by
// reallocation, which moves a large buffer's pages rather than copying them.

#include <cstddef>
#include <string>
#include <string_view>

namespace vedur::os::shell::headless {

class LineText {
 public:
  LineText() = default;
  // A copy of `text`.
  explicit LineText(std::string_view text);
  ~LineText();
  LineText(LineText&& other) noexcept;
  LineText& operator=(LineText&& other) noexcept;
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  const char* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }
  // A copy of the whole line, which may be gigabytes: only ever asked for by name.
  explicit operator std::string() const { return std::string(view()); }

  // Room for `capacity` bytes in all, in a buffer that will never need more than `most`; throws
  // std::bad_alloc when there is no memory for it (nothing held is lost then).
  void reserve(size_t capacity, size_t most);
  void reserve(size_t capacity) { reserve(capacity, capacity); }
  // The room after what it holds, and taking `n` bytes written there as held.
  char* spare() { return data_ + size_; }
  void grew(size_t n) { size_ += n; }
  // Keeps the first `n` bytes held.
  void shorten(size_t n) {
    if (n < size_) size_ = n;
  }
  // Lets go of the first `n` bytes held.
  void drop_front(size_t n);
  // Lets go of the room it does not use (a line handed over keeps only its bytes' pages).
  void trim();
  // Lets go of the buffer.
  void release();

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  size_t mapped_ = 0;  // the bytes of its own mapping, 0 when it is the C allocator's
};

}  // namespace vedur::os::shell::headless
