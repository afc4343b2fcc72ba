#include "tree/hole_copy.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "volumes/local/local_provider.hpp"

namespace corvane {

namespace {

std::unexpected<IoError> fail() {
  return std::unexpected(IoError::from_errno(errno));
}

// Once the source's end is reached: the destination is as long as the position it was written up to (a hole at the
// end leaves it short otherwise).
Result<void> extend_to_position(int out) {
  const off_t position = ::lseek(out, 0, SEEK_CUR);
  if (position < 0) return fail();
  struct ::stat st {};
  if (::fstat(out, &st) != 0) return fail();
  if (st.st_size < position && ::ftruncate(out, position) != 0) return fail();
  return {};
}

}  // namespace

Result<std::uint64_t> copy_range_keeping_holes(int in, int out, std::uint64_t max) {
  struct ::stat st {};
  if (::fstat(in, &st) != 0) return fail();
  // Fully allocated (the common case): nothing to look up.
  constexpr std::uint64_t kBlockUnit = 512;
  if (static_cast<std::uint64_t>(st.st_blocks) * kBlockUnit >= static_cast<std::uint64_t>(st.st_size))
    return local_fs::copy_range(in, out, max);
  off_t position = ::lseek(in, 0, SEEK_CUR);
  if (position < 0) return fail();
  const off_t size = st.st_size;
  std::uint64_t done = 0;
  while (done < max && position < size) {
    off_t data = ::lseek(in, position, SEEK_DATA);
    if (data < 0) {
      if (errno != ENXIO) return fail();
      data = size;  // only a hole is left
    }
    if (data > position) {
      const auto skip = static_cast<off_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(data - position), max - done));
      if (::lseek(out, skip, SEEK_CUR) < 0) return fail();
      position += skip;
      done += static_cast<std::uint64_t>(skip);
      if (::lseek(in, position, SEEK_SET) < 0) return fail();
      continue;
    }
    off_t hole = ::lseek(in, position, SEEK_HOLE);
    if (hole < 0) return fail();
    if (::lseek(in, position, SEEK_SET) < 0) return fail();
    const std::uint64_t want = std::min<std::uint64_t>(static_cast<std::uint64_t>(hole - position), max - done);
    auto copied = local_fs::copy_range(in, out, want);
    if (!copied) return copied;
    done += *copied;
    position += static_cast<off_t>(*copied);
    if (*copied < want) break;  // the source got shorter meanwhile: its end
  }
  if (done < max)
    if (auto extended = extend_to_position(out); !extended) return std::unexpected(std::move(extended.error()));
  return done;
}

}  // namespace corvane
