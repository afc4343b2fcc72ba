// The archive view's zip reader: the input is the whole archive. The reader takes a path, so the bytes go to an
// in-memory file (memfd) reached through /proc/self/fd; nothing touches the disk. Every entry the directory lists is
// extracted when it declares a small size, and whatever extracts must lie inside the file and match its declaration.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "base/utf8.hpp"
#include "volumes/archive/zip_reader.hpp"

namespace {

using namespace corvane;

constexpr std::uint64_t kCentralHeaderSize = 46;
constexpr std::uint64_t kLocalHeaderSize = 30;
// Bigger entries are skipped: they would only make each run slower, not reach other code.
constexpr std::uint64_t kMaxExtract = 1 << 20;
constexpr std::size_t kMaxEntriesExtracted = 64;

struct MemFile {
  int fd = -1;
  std::string path;
  MemFile() {
    fd = ::memfd_create("fuzz.zip", MFD_CLOEXEC);
    FUZZ_CHECK(fd >= 0);
    path = "/proc/self/fd/" + std::to_string(fd);
  }
  void assign(const std::uint8_t* data, std::size_t size) const {
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    std::size_t done = 0;
    while (done < size) {
      ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n < 0 && errno == EINTR) continue;
      FUZZ_CHECK(n > 0);
      done += static_cast<std::size_t>(n);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemFile file;
  file.assign(data, size);
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto reader = ZipReader::open(file.path);
  if (!reader) {
    FUZZ_CHECK(!reader.error().message.empty());
    return 0;
  }
  const auto& entries = reader->entries();
  // Each entry takes at least a fixed header of the directory, which lies inside the file.
  FUZZ_CHECK(entries.size() <= size / kCentralHeaderSize);
  std::size_t extracted = 0;
  for (const auto& entry : entries) {
    FUZZ_CHECK(entry.name.size() <= size);
    (void)dos_datetime_to_unix(entry.dos_date, entry.dos_time);
    FUZZ_CHECK(require_utf8_name(entry).has_value() == utf8::is_valid(entry.name));
    if (entry.uncompressed_size > kMaxExtract || extracted >= kMaxEntriesExtracted) continue;
    ++extracted;
    auto content = reader->extract(entry);
    if (!content) {
      FUZZ_CHECK(!content.error().message.empty());
      continue;
    }
    FUZZ_CHECK(content->size() == entry.uncompressed_size);
    FUZZ_CHECK(entry.local_header_offset <= size && size - entry.local_header_offset >= kLocalHeaderSize);
    FUZZ_CHECK(entry.compressed_size <= size - entry.local_header_offset - kLocalHeaderSize);
    if (entry.method == 0 && !content->empty()) {
      // Stored bytes are the file's own bytes, after the local header.
      FUZZ_CHECK(bytes.find(*content, entry.local_header_offset + kLocalHeaderSize) != std::string_view::npos);
    }
  }
  return 0;
}
