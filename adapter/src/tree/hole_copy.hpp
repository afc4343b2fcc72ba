#pragma once
// The kernel copy of the local tree copy, keeping the holes of a sparse source: a 4 GiB disk image with 8 KiB of data
// copies to 8 KiB of allocation instead of 4 GiB of zeros (copy_file_range writes a hole's zeros on file systems
// that can't clone, ext4 among them). Blocking.

#include <cstdint>

#include "base/result.hpp"

namespace corvane {

// `local_fs::copy_range` (from the positions of `in` and `out` on, up to `max` bytes, fewer only at the end of `in`,
// both positions advanced) for a source that may have holes. A source whose allocation covers its length is copied
// as by `local_fs::copy_range`. Otherwise only its data is copied (SEEK_DATA / SEEK_HOLE): a hole is skipped at
// both ends and counted as copied, and once the end is reached the destination is given the source's length, so a
// hole at the end stays one too. A file system without hole lookups reports the whole file as data.
Result<std::uint64_t> copy_range_keeping_holes(int in, int out, std::uint64_t max);

}  // namespace corvane
