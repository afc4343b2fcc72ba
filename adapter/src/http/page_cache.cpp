#include "http/page_cache.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace corvane {

namespace {

// cachestat(2) came with Linux 6.5, after the C library headers of this platform: its number is the same on
// every architecture, and its records are these, as the kernel's interface defines them.
constexpr long kCachestatSyscall = 451;

struct CachestatRange {
  std::uint64_t off;
  std::uint64_t len;
};

struct Cachestat {
  std::uint64_t nr_cache;
  std::uint64_t nr_dirty;
  std::uint64_t nr_writeback;
  std::uint64_t nr_evicted;
  std::uint64_t nr_recently_evicted;
};

std::atomic<bool> cachestat_missing{false};

std::uint64_t page_size() {
  static const std::uint64_t size = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

bool in_file(int fd, std::uint64_t offset, std::uint64_t length) {
  struct ::stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return offset <= size && length <= size - offset;
}

}  // namespace

namespace detail {

// A mapping that is never touched, asked which of its pages are resident.
bool range_in_page_cache_by_mapping(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  if (!in_file(fd, offset, length)) return false;
  const std::uint64_t page = page_size();
  const std::uint64_t start = offset / page * page;
  const std::size_t span = static_cast<std::size_t>(offset + length - start);
  void* map = ::mmap(nullptr, span, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(start));
  if (map == MAP_FAILED) return false;
  std::vector<unsigned char> pages((span + page - 1) / page);
  bool all = ::mincore(map, span, pages.data()) == 0;
  for (std::size_t i = 0; all && i < pages.size(); ++i) all = (pages[i] & 1) != 0;
  ::munmap(map, span);
  return all;
}

}  // namespace detail

bool range_in_page_cache(int fd, std::uint64_t offset, std::uint64_t length) {
  if (length == 0) return true;
  if (!in_file(fd, offset, length)) return false;
  const std::uint64_t page = page_size();
  const std::uint64_t first = offset / page;
  const std::uint64_t last = (offset + length - 1) / page;
  if (!cachestat_missing.load(std::memory_order_relaxed)) {
    CachestatRange range{first * page, (last - first + 1) * page};
    Cachestat stat{};
    if (::syscall(kCachestatSyscall, fd, &range, &stat, 0) == 0) return stat.nr_cache >= last - first + 1;
    // Not there, or refused by a system-call filter: the old way.
    if (errno != ENOSYS && errno != EPERM) return false;
    cachestat_missing.store(true, std::memory_order_relaxed);
  }
  return detail::range_in_page_cache_by_mapping(fd, offset, length);
}

}  // namespace corvane
