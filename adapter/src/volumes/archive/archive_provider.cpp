#include "volumes/archive/archive_provider.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "volumes/archive/zip_reader.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

struct IndexRecord {
  std::optional<std::string> modified;
  std::uint64_t size = 0;
  bool is_dir = false;
};

using ArchiveIndex = std::map<std::string, IndexRecord>;

IoError not_in_archive(std::string_view path) {
  std::string msg(path);
  msg += " not found in archive";
  return {ErrorKind::NotFound, std::move(msg)};
}

IoError zip_read_only() {
  return {ErrorKind::PermissionDenied, kArchiveReadOnly};
}

std::string_view trim_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Names come from whoever made the archive. One that would put "", ".", ".." or a NUL into a path component never
// reaches a caller, which may well join it onto a local directory when extracting.
bool has_safe_components(std::string_view name) {
  for (;;) {
    auto slash = name.find('/');
    if (!is_safe_entry_name(name.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

Metadata metadata_of(const IndexRecord& record) {
  Metadata m;
  m.modified = record.modified;
  m.size = record.size;
  m.is_dir = record.is_dir;
  return m;
}

Result<ArchiveIndex> build_index(const std::string& archive_path) {
  auto reader = ZipReader::open(archive_path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  ArchiveIndex index;
  for (const auto& entry : reader->entries()) {
    if (auto ok = require_utf8_name(entry); !ok) return std::unexpected(std::move(ok.error()));
    const std::string_view name = trim_trailing_slashes(entry.name);
    if (name.empty() || !has_safe_components(name)) continue;
    std::string key = "/";
    key += name;

    IndexRecord record;
    record.is_dir = entry.is_dir();
    record.size = record.is_dir ? 0 : entry.uncompressed_size;
    if (auto seconds = dos_datetime_to_unix(entry.dos_date, entry.dos_time); seconds >= 0)
      record.modified = std::to_string(seconds);
    // Ancestors: a directory known only from its children's names is still a directory, but an entry of its own
    // (explicit "a/") keeps its fields whichever comes first in the archive.
    for (auto ancestor = parent_path(key); !ancestor.empty() && ancestor != "/"; ancestor = parent_path(ancestor))
      index.try_emplace(ancestor, IndexRecord{std::nullopt, 0, true});
    index.insert_or_assign(std::move(key), std::move(record));
  }
  return index;
}

Result<Metadata> stat_in_archive(std::string archive_path, std::string path) {
  auto index = build_index(archive_path);
  if (!index) return std::unexpected(std::move(index.error()));
  auto it = index->find(path);
  if (it == index->end()) return std::unexpected(not_in_archive(path));
  return metadata_of(it->second);
}

Result<std::vector<DirEntry>> list_in_archive(std::string archive_path, std::string path) {
  const std::string dir = path == "/" ? path : std::string(trim_trailing_slashes(path));
  auto index = build_index(archive_path);
  if (!index) return std::unexpected(std::move(index.error()));
  std::vector<DirEntry> out;
  for (const auto& [key, record] : *index) {
    if (parent_path(key) != dir) continue;
    out.push_back(DirEntry::from(key.substr(key.rfind('/') + 1), metadata_of(record)));
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::string> read_from_archive(std::string archive_path, std::string path) {
  auto reader = ZipReader::open(archive_path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  std::string_view wanted = path;
  if (!wanted.empty() && wanted.front() == '/') wanted.remove_prefix(1);
  for (const auto& entry : reader->entries()) {
    if (!require_utf8_name(entry)) continue;
    const std::string_view name = trim_trailing_slashes(entry.name);
    // The same names the index hides cannot be read either.
    if (name != wanted || !has_safe_components(name)) continue;
    return reader->extract(entry);
  }
  return std::unexpected(not_in_archive(path));
}

}  // namespace

ArchiveProvider::ArchiveProvider(std::string archive_path) : archive_path_(std::move(archive_path)) {}

asio::awaitable<Result<Metadata>> ArchiveProvider::stat(std::string path) {
  if (path == "/") {
    Metadata root;
    root.is_dir = true;
    co_return root;
  }
  auto work = [archive = archive_path_, path = std::move(path)]() mutable {
    return stat_in_archive(std::move(archive), std::move(path));
  };
  co_return co_await run_blocking(blocking_pool(), std::move(work));
}

asio::awaitable<Result<std::vector<std::string>>> ArchiveProvider::list(std::string path) {
  auto entries = co_await list_with_metadata(std::move(path));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& entry : *entries) names.push_back(std::move(entry.name));
  co_return names;
}

asio::awaitable<Result<std::vector<DirEntry>>> ArchiveProvider::list_with_metadata(std::string path) {
  auto work = [archive = archive_path_, path = std::move(path)]() mutable {
    return list_in_archive(std::move(archive), std::move(path));
  };
  co_return co_await run_blocking(blocking_pool(), std::move(work));
}

asio::awaitable<Result<void>> ArchiveProvider::create_dir(std::string) {
  co_return std::unexpected(zip_read_only());
}

asio::awaitable<Result<void>> ArchiveProvider::remove_file(std::string) {
  co_return std::unexpected(zip_read_only());
}

asio::awaitable<Result<void>> ArchiveProvider::remove_dir(std::string) {
  co_return std::unexpected(zip_read_only());
}

asio::awaitable<Result<void>> ArchiveProvider::rename(std::string, std::string) {
  co_return std::unexpected(zip_read_only());
}

asio::awaitable<Result<std::unique_ptr<ByteReader>>> ArchiveProvider::open_read(std::string path,
                                                                                std::uint64_t offset) {
  auto work = [archive = archive_path_, path = std::move(path)]() mutable {
    return read_from_archive(std::move(archive), std::move(path));
  };
  auto content = co_await run_blocking(blocking_pool(), std::move(work));
  if (!content) co_return std::unexpected(std::move(content.error()));
  co_return std::make_unique<MemoryReader>(std::move(*content), offset);
}

asio::awaitable<Result<std::unique_ptr<ByteWriter>>> ArchiveProvider::open_write(std::string) {
  co_return std::unexpected(zip_read_only());
}

asio::awaitable<Result<std::string>> ArchiveProvider::volume_id(std::string) {
  co_return "archive-ref:" + archive_path_;
}

}  // namespace corvane
