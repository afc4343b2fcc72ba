/*
 * Shared parts of the provider interface: a reader over bytes held in memory, default bodies for
 * the optional Provider operations, and helpers for provider-relative byte paths.
 * list_with_metadata is built on the pure virtual list and stat, so every provider gets it without
 * code of its own.
 */
#include "volumes/provider.hpp"

#include <algorithm>

namespace corvane {

namespace asio = boost::asio;

// An offset past the end is clamped to the size, so the first chunk is empty. pos_ can read
// bytes_.size() here only because bytes_ is declared before pos_.
MemoryReader::MemoryReader(std::string bytes, std::uint64_t offset)
    : bytes_(std::move(bytes)), pos_(static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes_.size()))) {}

asio::awaitable<Result<std::string>> MemoryReader::read_chunk(std::size_t max) {
  // With 10 bytes, pos_ 8 and max 4, n is 2; at the end n is 0 and the empty chunk marks the end.
  std::size_t n = std::min(max, bytes_.size() - pos_);
  std::string chunk = bytes_.substr(pos_, n);
  pos_ += n;
  co_return chunk;
}

asio::awaitable<Result<std::vector<DirEntry>>> Provider::list_with_metadata(std::string path) {
  auto names = co_await list(path);
  if (!names) co_return std::unexpected(std::move(names.error()));
  // std::string compares by bytes, so names sort by bytes; stable_sort keeps equal names in their
  // listed order.
  std::stable_sort(names->begin(), names->end());
  std::vector<DirEntry> out;
  out.reserve(names->size());
  for (auto& name : *names) {
    auto child = join_path(path, name);
    auto meta = co_await stat(std::move(child));
    // A child whose stat fails is dropped without an error.
    if (meta) out.push_back(DirEntry::from(std::move(name), *meta));
  }
  co_return out;
}

asio::awaitable<Result<std::string>> Provider::read_link(std::string) {
  co_return std::unexpected(IoError{ErrorKind::Unsupported, kNoSymlinkConcept});
}

asio::awaitable<Result<void>> Provider::symlink(std::string, std::string) {
  co_return std::unexpected(IoError{ErrorKind::Unsupported, kNoSymlinkConcept});
}

Result<void> Provider::removable(std::string_view) const {
  return {};
}

std::string join_path(std::string_view base, std::string_view name) {
  std::string out(base);
  // "" and "a" give "/a"; "/x/" and "a" give "/x/a".
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parent_path(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

bool is_safe_entry_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace corvane
