/*
 * Keeps MappedBuffer's bytes in an anonymous private mapping sized in whole pages. reserve() maps
 * it or grows it with mremap, which moves rather than copies; extend() and append() grow through
 * reserve(), at least doubling capacity. release() unmaps it, and the destructor and move
 * assignment call it before the fields are dropped.
 */
#include "transfers/mapped_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace corvane {

namespace {

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t whole_pages(std::size_t n) {
  const std::size_t page = page_size();
  // Rounding up would wrap past SIZE_MAX; with 4096-byte pages, 5000 becomes 8192.
  if (n > SIZE_MAX - page) throw std::bad_alloc();
  return (n + page - 1) / page * page;
}

}  // namespace

MappedBuffer::~MappedBuffer() {
  release();
}

MappedBuffer::MappedBuffer(MappedBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

MappedBuffer& MappedBuffer::operator=(MappedBuffer&& other) noexcept {
  if (this != &other) {
    // The old mapping is unmapped first; the self check keeps it from unmapping the pages it would
    // then take.
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

void MappedBuffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  const std::size_t want = whole_pages(n);
  // mremap may move the mapping, so pointers taken earlier from data() or extend() are stale after
  // this.
  void* p = data_ ? ::mremap(data_, capacity_, want, MREMAP_MAYMOVE)
                  : ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = want;
}

char* MappedBuffer::extend(std::size_t n) {
  if (n > capacity_ - size_) {
    if (n > SIZE_MAX - size_) throw std::bad_alloc();
    // Doubling keeps a buffer grown in small steps to a few moves; what is only reserved costs no memory.
    const std::size_t doubled = capacity_ > SIZE_MAX / 2 ? SIZE_MAX : capacity_ * 2;
    reserve(std::max(size_ + n, doubled));
  }
  return data_ + size_;
}

void MappedBuffer::append(std::string_view bytes) {
  if (bytes.empty()) return;
  char* to = extend(bytes.size());
  std::memcpy(to, bytes.data(), bytes.size());
  size_ += bytes.size();
}

void MappedBuffer::release() {
  if (data_) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

}  // namespace corvane
