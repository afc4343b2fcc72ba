#pragma once
// Whether a stretch of a file can be read without waiting for the disk: every page of it is in the page cache.
// An event-loop thread may then hand the stretch to the kernel itself (sendfile) instead of a pool job, whose
// two thread hand-offs per socket buffer cost a single fast download about a fifth of its speed.

#include <cstdint>

namespace corvane {

// False when any page is missing, when the stretch runs past the end of the file, or when the kernel can't
// tell. A page may still be evicted right after: the answer is a strong hint, not a promise.
bool range_in_page_cache(int fd, std::uint64_t offset, std::uint64_t length);

namespace detail {
// The way taken on kernels without cachestat(2) (before 6.5), open to tests on any kernel.
bool range_in_page_cache_by_mapping(int fd, std::uint64_t offset, std::uint64_t length);
}  // namespace detail

}  // namespace corvane
