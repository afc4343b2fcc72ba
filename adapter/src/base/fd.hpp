#pragma once
// Owns one file descriptor and closes it at the end of its life unless it was released.

#include <unistd.h>

#include <utility>

namespace corvane {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  // Closes now and returns what close(2) returned, errno included: for writers, whose close may be the first to
  // report a write the file system deferred. Holds nothing afterwards, whatever the outcome.
  int close() { return ::close(release()); }

 private:
  int fd_ = -1;
};

}  // namespace corvane
