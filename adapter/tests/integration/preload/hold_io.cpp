// Preloaded into the Adapter by the tests that must catch it inside a file operation: a cancel or a crash that has
// to land in the middle of a copy or a walk can then wait for the Adapter to be there, instead of racing it.
//
// With CORVANE_TEST_HOLD_DIR set to a folder D, a file or folder whose name N has a control file D/N.hold is held:
//   - a copy_file_range reading N from past its first byte (a copy of N is under way and has copied something),
//   - an opendir or fdopendir of a folder N (a listing of N is about to start).
// Each held call adds one byte to D/N.reached and then waits until D/N.hold has at least as many bytes as
// D/N.reached had when it arrived: the test sees how many calls stopped, and lets them go on one byte at a time.
// Everything else passes straight through. See held_io.hpp for the test's side.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

namespace {

const char* hold_dir() {
  static const char* dir = std::getenv("CORVANE_TEST_HOLD_DIR");
  return dir;
}

std::string fd_name(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return {};
  return std::string(target, static_cast<std::size_t>(n));
}

std::string base_name(const std::string& path) {
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};
  auto slash = path.rfind('/', end);
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(start, end + 1 - start);
}

long long size_of(const std::string& path) {
  struct ::stat st {};
  if (::stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

// Stops the calling thread at `name` when the test asked for it; errno is kept for the caller's real call.
void maybe_hold(const std::string& path) {
  const char* dir = hold_dir();
  if (!dir || path.empty()) return;
  const int saved = errno;
  const std::string control = std::string(dir) + "/" + base_name(path);
  if (size_of(control + ".hold") < 0) {
    errno = saved;
    return;
  }
  static std::mutex mutex;
  static std::map<std::string, long long> arrived;
  long long number = 0;
  {
    std::lock_guard lock(mutex);
    number = ++arrived[control];
    int fd = ::open((control + ".reached").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!::write(fd, "x", 1);
      ::close(fd);
    }
  }
  // A test that failed before letting go ends the Adapter anyway; the bound only keeps a forgotten hold from
  // stopping a thread for good.
  for (int waited_ms = 0; size_of(control + ".hold") < number && waited_ms < 120'000; ++waited_ms) {
    timespec one_ms{0, 1'000'000};
    ::nanosleep(&one_ms, nullptr);
  }
  errno = saved;
}

template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

ssize_t copy_file_range(int in, off64_t* in_offset, int out, off64_t* out_offset, size_t length, unsigned int flags) {
  if (hold_dir()) {
    const off64_t position = in_offset ? *in_offset : ::lseek64(in, 0, SEEK_CUR);
    if (position > 0) maybe_hold(fd_name(in));
  }
  return ::syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, flags);
}

DIR* opendir(const char* path) {
  static auto real = next<DIR* (*)(const char*)>("opendir");
  if (hold_dir()) maybe_hold(path);
  return real(path);
}

DIR* fdopendir(int fd) {
  static auto real = next<DIR* (*)(int)>("fdopendir");
  if (hold_dir()) maybe_hold(fd_name(fd));
  return real(fd);
}

}  // extern "C"
