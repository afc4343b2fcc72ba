#pragma once
// Owns one file descriptor (or one directory stream) and closes it at the end of its life unless it was released.

#include <dirent.h>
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

// A directory stream from opendir(3) or fdopendir(3); closedir(3) closes the descriptor under it too.
class UniqueDir {
 public:
  UniqueDir() = default;
  explicit UniqueDir(DIR* dir) : dir_(dir) {}
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  UniqueDir(UniqueDir&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}
  UniqueDir& operator=(UniqueDir&& other) noexcept {
    if (this != &other) {
      reset();
      dir_ = std::exchange(other.dir_, nullptr);
    }
    return *this;
  }
  ~UniqueDir() { reset(); }

  DIR* get() const { return dir_; }
  explicit operator bool() const { return dir_ != nullptr; }
  void reset() {
    if (dir_) ::closedir(std::exchange(dir_, nullptr));
  }

 private:
  DIR* dir_ = nullptr;
};

}  // namespace corvane
