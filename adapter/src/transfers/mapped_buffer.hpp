#pragma once
// Bytes in pages of their own, mapped from the system rather than taken from malloc. Freeing them gives the pages
// back at once, whichever thread frees them, and pages reserved but never written are never resident. For large
// buffers made and dropped on many threads in turn (an archive's deflate jobs): from malloc each would be carved
// from the heap of the thread that made it, and every such heap keeps what it once held long after the burst.
//
// Not for small or long-lived data: every buffer costs at least a page and a system call to make and to free.

#include <cstddef>
#include <string_view>

namespace corvane {

class MappedBuffer {
 public:
  MappedBuffer() = default;
  ~MappedBuffer();
  MappedBuffer(MappedBuffer&& other) noexcept;
  MappedBuffer& operator=(MappedBuffer&& other) noexcept;
  MappedBuffer(const MappedBuffer&) = delete;
  MappedBuffer& operator=(const MappedBuffer&) = delete;

  char* data() { return data_; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t capacity() const { return capacity_; }
  std::string_view view(std::size_t offset, std::size_t length) const {
    return std::string_view(data_ + offset, length);
  }

  // Room for at least `n` bytes in all, the bytes so far kept (a larger mapping is moved, not copied). Throws
  // std::bad_alloc when the system refuses.
  void reserve(std::size_t n);
  void append(std::string_view bytes);
  // Room for `n` more bytes after size(), returned for writing; commit() then counts how many were written.
  char* extend(std::size_t n);
  void commit(std::size_t n) { size_ += n; }
  // Empty again, its pages kept for the next bytes.
  void clear() { size_ = 0; }
  // Gives every page back; the buffer is empty and may be used again.
  void release();

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace corvane
