#include "os/shell/headless/line_text.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

namespace vedur::os::shell::headless {

namespace {

// A buffer this large or larger is given its own mapping, for all it may come to.
constexpr size_t kMapFrom = size_t{8} << 20;

size_t page_size() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t whole_pages(size_t bytes) { return (bytes + page_size() - 1) / page_size() * page_size(); }

}  // namespace

LineText::LineText(std::string_view text) {
  reserve(text.size());
  if (!text.empty()) std::memcpy(data_, text.data(), text.size());
  size_ = text.size();
}

LineText::~LineText() { release(); }

LineText::LineText(LineText&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

LineText& LineText::operator=(LineText&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

void LineText::reserve(size_t capacity, size_t most) {
  if (capacity <= capacity_) return;
  if (mapped_ == 0 && capacity >= kMapFrom && most >= capacity) {
    // Address space for all it may come to: it never moves again, so its pages are written once
    // (a page moved is as slow to reach again as a new one on some machines). Only what is
    // written into it takes memory.
    const size_t bytes = whole_pages(most);
    void* room = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room != MAP_FAILED) {
      if (size_ > 0) std::memcpy(room, data_, size_);
      std::free(data_);
      data_ = static_cast<char*>(room);
      capacity_ = bytes;
      mapped_ = bytes;
      return;
    }
    // No address space for that: it grows as a block of the C allocator.
  }
  if (mapped_ != 0) {
    // Past what it was given room for (it was told less than it needs): a mapping of its own,
    // as large as asked.
    void* grown = ::mremap(data_, mapped_, whole_pages(capacity), MREMAP_MAYMOVE);
    if (grown == MAP_FAILED) throw std::bad_alloc();
    data_ = static_cast<char*>(grown);
    capacity_ = mapped_ = whole_pages(capacity);
    return;
  }
  // The C allocator grows a large block in place or remaps its pages; it copies only a small one.
  void* grown = std::realloc(data_, capacity);
  if (!grown) throw std::bad_alloc();
  data_ = static_cast<char*>(grown);
  capacity_ = capacity;
}

void LineText::trim() {
  if (mapped_ == 0) return;
  const size_t used = whole_pages(size_);
  if (used == 0 || used >= mapped_) return;
  if (::munmap(data_ + used, mapped_ - used) != 0) return;
  capacity_ = mapped_ = used;
}

void LineText::drop_front(size_t n) {
  if (n >= size_) {
    size_ = 0;
    return;
  }
  std::memmove(data_, data_ + n, size_ - n);
  size_ -= n;
}

void LineText::release() {
  if (mapped_ != 0) {
    ::munmap(data_, mapped_);
  } else {
    std::free(data_);
  }
  data_ = nullptr;
  mapped_ = 0;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace vedur::os::shell::headless
