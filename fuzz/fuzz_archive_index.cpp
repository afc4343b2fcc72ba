// The zip view as a whole: the input is the archive, reached through the view's own entry points (stat, list,
// read) over an in-memory file (memfd, through /proc/self/fd), so the target follows however the view builds its
// index. It walks every folder the root leads to and checks that what the listing says is what stat and a read
// say: names are single safe components, each folder's names are sorted and unique, a listed path stats to the
// listed metadata, and a listed file reads to its listed size (or fails with a reason, never as missing). A name
// that several entries share is the exception: the index keeps the last of them and a read takes the first, so
// only the size of a name with one entry is compared.

#include <sys/mman.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.hpp"
#include "base/utf8.hpp"
#include "volumes/archive/archive_provider.hpp"
#include "volumes/archive/zip_reader.hpp"

namespace {

using namespace corvane;
namespace asio = boost::asio;

// Each call reads the archive anew, so the walk is capped to keep a run short; bigger files are not read whole.
constexpr std::size_t kMaxFolders = 64;
constexpr std::size_t kMaxReads = 16;
constexpr std::uint64_t kMaxReadSize = 1 << 20;

struct MemFile {
  int fd = -1;
  std::string path;
  MemFile() {
    fd = ::memfd_create("fuzz-index.zip", MFD_CLOEXEC);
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

bool is_single_safe_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// How many entries each path names (trailing "/" removed), as a read looks entries up.
std::map<std::string, std::size_t> entries_per_path(const std::string& archive) {
  std::map<std::string, std::size_t> out;
  auto reader = ZipReader::open(archive);
  if (!reader) return out;
  for (const auto& entry : reader->entries()) {
    std::string_view name = entry.name;
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    ++out["/" + std::string(name)];
  }
  return out;
}

asio::awaitable<std::uint64_t> read_size(std::unique_ptr<ByteReader> reader, bool& failed) {
  std::uint64_t total = 0;
  for (;;) {
    auto chunk = co_await reader->read_chunk(64 * 1024);
    if (!chunk) {
      FUZZ_CHECK(!chunk.error().message.empty());
      failed = true;
      co_return total;
    }
    if (chunk->empty()) co_return total;
    total += chunk->size();
  }
}

asio::awaitable<void> walk(std::shared_ptr<ArchiveProvider> view, std::size_t archive_size) {
  const std::map<std::string, std::size_t> named = entries_per_path(view->archive_path());
  auto root = co_await view->stat("/");
  FUZZ_CHECK(root && root->is_dir);
  auto missing = co_await view->stat("/\x01missing");
  FUZZ_CHECK(!missing);

  std::vector<std::string> folders{"/"};
  std::size_t listed = 0, reads = 0, nodes = 0;
  bool index_readable = true;
  while (!folders.empty() && listed < kMaxFolders) {
    const std::string folder = std::move(folders.back());
    folders.pop_back();
    ++listed;
    auto entries = co_await view->list_with_metadata(folder);
    if (!entries) {
      FUZZ_CHECK(!entries.error().message.empty());
      // The archive does not change between calls: a folder the listing showed is listable like the root.
      FUZZ_CHECK(folder == "/");
      index_readable = false;
      break;
    }
    nodes += entries->size();
    // Every node stands for at least one byte of some name in the central directory.
    FUZZ_CHECK(nodes <= archive_size);
    for (std::size_t i = 0; i < entries->size(); ++i) {
      const DirEntry& entry = (*entries)[i];
      FUZZ_CHECK(is_single_safe_component(entry.name));
      FUZZ_CHECK(utf8::is_valid(entry.name));
      if (i > 0) FUZZ_CHECK((*entries)[i - 1].name < entry.name);
      const std::string path = join_path(folder, entry.name);
      auto meta = co_await view->stat(path);
      FUZZ_CHECK(meta.has_value());
      FUZZ_CHECK(*meta == entry.metadata());
      if (entry.is_dir) {
        FUZZ_CHECK(entry.size == 0);
        folders.push_back(path);
        continue;
      }
      if (entry.size > kMaxReadSize || reads >= kMaxReads) continue;
      ++reads;
      auto reader = co_await view->open_read(path, 0);
      if (!reader) {
        FUZZ_CHECK(!reader.error().message.empty());
        FUZZ_CHECK(reader.error().kind != ErrorKind::NotFound);
        continue;
      }
      bool failed = false;
      const std::uint64_t size = co_await read_size(std::move(*reader), failed);
      if (!failed && named.at(path) == 1) FUZZ_CHECK(size == entry.size);
    }
  }
  if (!index_readable) {
    auto again = co_await view->stat("/");
    FUZZ_CHECK(again && again->is_dir);
  }
  // The view stays read-only whatever the archive holds.
  auto made = co_await view->create_dir("/new");
  FUZZ_CHECK(!made && made.error().kind == ErrorKind::PermissionDenied);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const MemFile file;
  static asio::io_context context;
  file.assign(data, size);

  auto view = std::make_shared<ArchiveProvider>(file.path);
  context.restart();
  asio::co_spawn(context, walk(view, size), [](std::exception_ptr error) {
    if (error) std::rethrow_exception(error);
  });
  context.run();
  return 0;
}
