#include "volumes/archive/archive_provider.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "async/blocking.hpp"
#include "async/cancel_token.hpp"
#include "async/runtime.hpp"
#include "base/guarded.hpp"
#include "volumes/archive/zip_reader.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The cache keeps this many archives' indexes, and no more nodes than this over all of them (a node costs about
// a hundred bytes plus its name); an index larger than the whole budget serves its callers and is not kept.
constexpr std::size_t kCachedArchives = 8;
constexpr std::uint64_t kCachedNodes = 2'000'000;
// Failed builds remembered, by version of the file; the oldest is forgotten first.
constexpr std::size_t kRememberedFailures = 64;
// A failed build that made more nodes than this hands its freed memory back to the system at once.
constexpr std::uint64_t kTrimAfterNodes = 100'000;
// A build looks at whether anyone still waits for it every so many entries.
constexpr std::size_t kBuildCheckEvery = 4096;
// Decompressed bytes per pool job of a reader, and how far one job goes when passing over bytes to an offset.
constexpr std::size_t kArchiveReadBlock = 256 * 1024;
constexpr std::uint64_t kArchiveSkipPerJob = 64ull * 1024 * 1024;
constexpr std::uint32_t kNoEntry = 0xFFFFFFFF;

// Where an entry's data lies: what reading it needs, without its name.
struct EntryLocation {
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;
  std::uint32_t crc32 = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
};

// One name of the tree: an entry's last component, or a folder known only from the names below it.
struct IndexNode {
  std::string name;
  std::int64_t modified = 0;
  std::uint64_t size = 0;
  bool has_modified = false;
  bool is_dir = false;
  std::uint32_t entry = kNoEntry;  // the first entry of this name, in directory order, for reading
  std::uint32_t parent = 0;
  std::uint32_t first_child = 0;  // into ArchiveIndex::children
  std::uint32_t child_count = 0;
};

struct ArchiveIndex {
  ZipFileStamp stamp;
  // The first name the listing can't show (not UTF-8, too long, nested too deep): stat and listings fail with it;
  // reading the other entries still works.
  std::optional<IoError> listing_error;
  std::deque<IndexNode> nodes;          // [0] is the root
  std::vector<std::uint32_t> children;  // each node's children together, in byte order of their names
  std::vector<EntryLocation> entries;

  // The node at an absolute path ("/a/b"), or null; no empty component is ever found.
  const IndexNode* find(std::string_view path) const {
    if (path.empty() || path.front() != '/') return nullptr;
    const IndexNode* node = &nodes.front();
    if (path == "/") return node;
    path.remove_prefix(1);
    for (;;) {
      const auto slash = path.find('/');
      const std::string_view part = path.substr(0, slash);
      if (part.empty()) return nullptr;
      const auto first = children.begin() + node->first_child;
      const auto last = first + node->child_count;
      const auto it = std::lower_bound(first, last, part,
                                       [this](std::uint32_t i, std::string_view n) { return nodes[i].name < n; });
      if (it == last || nodes[*it].name != part) return nullptr;
      node = &nodes[*it];
      if (slash == std::string_view::npos) return node;
      path.remove_prefix(slash + 1);
    }
  }
};

using IndexPtr = std::shared_ptr<const ArchiveIndex>;

IoError not_in_archive(std::string_view path) {
  std::string msg(path);
  msg += " not found in archive";
  return {ErrorKind::NotFound, std::move(msg)};
}

IoError zip_read_only() {
  return {ErrorKind::PermissionDenied, kArchiveReadOnly};
}

IoError index_abandoned() {
  return {ErrorKind::Interrupted, "archive index build abandoned"};
}

IoError too_large(std::string what) {
  return {ErrorKind::InvalidInput, "zip archive too large to browse: " + what};
}

std::atomic<std::uint64_t> g_limit_entries{kMaxArchiveEntries};
std::atomic<std::uint64_t> g_limit_nodes{kMaxArchiveIndexNodes};
std::atomic<std::uint64_t> g_limit_name_bytes{kMaxArchiveNameText};
std::atomic<std::uint64_t> g_nodes_built{0};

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

Metadata metadata_of(const IndexNode& node) {
  Metadata m;
  if (node.has_modified) m.modified = std::to_string(node.modified);
  m.size = node.size;
  m.is_dir = node.is_dir;
  return m;
}

struct ChildKey {
  std::uint32_t parent;
  std::string_view name;  // a node's own name; nodes live in a deque, so it stays put
  bool operator==(const ChildKey&) const = default;
};
struct ChildKeyHash {
  std::size_t operator()(const ChildKey& k) const noexcept {
    return std::hash<std::string_view>{}(k.name) ^ (static_cast<std::size_t>(k.parent) * 0x9E3779B97F4A7C15ull);
  }
};

// Blocking. The tree of the archive's names. Each name costs one look-up per component, so an entry adds at most
// its own components to the tree and a long chain of folders is paid for once, not once per descendant. `stop`
// is asked every kBuildCheckEvery entries; true ends the build with nothing. A tree past the limits' nodes or name
// bytes is refused the moment it would grow past them.
std::optional<Result<IndexPtr>> build_index(ZipReader& reader, const ArchiveIndexLimits& limits,
                                            const std::function<bool()>& stop, std::uint64_t& nodes_made) {
  auto index = std::make_shared<ArchiveIndex>();
  index->stamp = reader.stamp();
  index->nodes.push_back(IndexNode{.name = {}, .is_dir = true});
  std::unordered_map<ChildKey, std::uint32_t, ChildKeyHash> lookup;
  auto fail_listing = [&index](IoError error) {
    if (!index->listing_error) index->listing_error = std::move(error);
  };
  std::uint64_t name_bytes = 0;
  std::optional<IoError> over;
  // Null once the tree would pass a limit: the build then ends with `over`.
  auto child = [&](std::uint32_t parent, std::string_view part) -> std::optional<std::uint32_t> {
    if (auto it = lookup.find(ChildKey{parent, part}); it != lookup.end()) return it->second;
    // The root is a node too, not counted against the limit.
    if (index->nodes.size() > limits.nodes) {
      over = too_large("more than " + std::to_string(limits.nodes) + " files and folders");
      return std::nullopt;
    }
    if (name_bytes + part.size() > limits.name_bytes) {
      over = too_large("its names take more than " + std::to_string(limits.name_bytes) + " bytes");
      return std::nullopt;
    }
    name_bytes += part.size();
    const auto at = static_cast<std::uint32_t>(index->nodes.size());
    index->nodes.push_back(IndexNode{.name = std::string(part), .is_dir = true, .parent = parent});
    ++nodes_made;
    lookup.emplace(ChildKey{parent, index->nodes.back().name}, at);
    return at;
  };

  const auto& entries = reader.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i % kBuildCheckEvery == 0 && i > 0 && stop()) return std::nullopt;
    const ZipEntry& entry = entries[i];
    if (auto ok = require_utf8_name(entry); !ok) {
      fail_listing(std::move(ok.error()));
      continue;
    }
    const std::string_view name = trim_trailing_slashes(entry.name);
    if (name.empty()) continue;
    if (name.size() > kMaxArchiveNameBytes) {
      fail_listing(IoError{ErrorKind::InvalidInput,
                           "archive entry name is longer than " + std::to_string(kMaxArchiveNameBytes) + " bytes"});
      continue;
    }
    if (!has_safe_components(name)) continue;
    if (static_cast<std::size_t>(std::count(name.begin(), name.end(), '/')) + 1 > kMaxArchiveNesting) {
      fail_listing(IoError{ErrorKind::InvalidInput, "archive entry is nested more than " +
                                                        std::to_string(kMaxArchiveNesting) + " folders deep"});
      continue;
    }

    std::optional<std::uint32_t> at = 0;
    std::string_view rest = name;
    for (auto slash = rest.find('/'); at && slash != std::string_view::npos; slash = rest.find('/')) {
      at = child(*at, rest.substr(0, slash));
      rest.remove_prefix(slash + 1);
    }
    if (at) at = child(*at, rest);
    if (!at) return Result<IndexPtr>(std::unexpected(std::move(*over)));

    // A later duplicate wins the listing; the first one is what reading finds.
    IndexNode& node = index->nodes[*at];
    node.is_dir = entry.is_dir();
    node.size = node.is_dir ? 0 : entry.uncompressed_size;
    const auto seconds = dos_datetime_to_unix(entry.dos_date, entry.dos_time);
    node.has_modified = seconds >= 0;
    node.modified = seconds;
    if (node.entry == kNoEntry) {
      node.entry = static_cast<std::uint32_t>(index->entries.size());
      index->entries.push_back(EntryLocation{entry.compressed_size, entry.uncompressed_size, entry.local_header_offset,
                                             entry.crc32, entry.flags, entry.method});
    }
  }
  if (stop()) return std::nullopt;
  lookup = {};

  // Children side by side, grouped by parent and sorted by name: a listing is one contiguous run.
  auto& nodes = index->nodes;
  index->children.resize(nodes.size() - 1);
  for (std::uint32_t i = 1; i < nodes.size(); ++i) index->children[i - 1] = i;
  std::sort(index->children.begin(), index->children.end(), [&nodes](std::uint32_t a, std::uint32_t b) {
    if (nodes[a].parent != nodes[b].parent) return nodes[a].parent < nodes[b].parent;
    return nodes[a].name < nodes[b].name;
  });
  for (std::uint32_t at = 0; at < index->children.size(); ++at) {
    IndexNode& parent = nodes[nodes[index->children[at]].parent];
    if (parent.child_count++ == 0) parent.first_child = at;
  }
  return Result<IndexPtr>(IndexPtr(std::move(index)));
}

// A build in progress, shared by everyone who asked for the same version of the archive meanwhile.
struct PendingIndex {
  CancelToken done;                        // used as a one-shot latch: fired once `result` is set
  std::size_t waiters = 0;                 // under the cache's lock
  std::optional<Result<IndexPtr>> result;  // under the cache's lock
};
using PendingPtr = std::shared_ptr<PendingIndex>;

struct IndexCacheState {
  std::list<IndexPtr> recent;  // most recently used first
  std::uint64_t nodes = 0;
  std::map<ZipFileStamp, PendingPtr> building;
  std::map<ZipFileStamp, IoError> failed;
  std::deque<ZipFileStamp> failed_order;  // oldest first
};

// Held only for look-ups and updates, never while reading the archive.
Guarded<IndexCacheState>& archive_index_cache() {
  static Guarded<IndexCacheState> cache("archive index cache lock poisoned");
  return cache;
}

std::atomic<std::uint64_t> g_index_builds{0};

// `remember`: a failure that the same version of the file would fail with again.
void publish(const PendingPtr& pending, const ZipFileStamp& stamp, Result<IndexPtr> result, bool remember) {
  {
    auto cache = archive_index_cache().lock();
    if (auto it = cache->building.find(stamp); it != cache->building.end() && it->second == pending)
      cache->building.erase(it);
    if (!result && remember && cache->failed.emplace(stamp, result.error()).second) {
      cache->failed_order.push_back(stamp);
      if (cache->failed_order.size() > kRememberedFailures) {
        cache->failed.erase(cache->failed_order.front());
        cache->failed_order.pop_front();
      }
    }
    if (result) {
      const IndexPtr& index = *result;
      if (index->nodes.size() <= kCachedNodes) {
        cache->recent.push_front(index);
        cache->nodes += index->nodes.size();
        while (cache->recent.size() > kCachedArchives || cache->nodes > kCachedNodes) {
          cache->nodes -= cache->recent.back()->nodes.size();
          cache->recent.pop_back();
        }
      }
    }
    pending->result = std::move(result);
  }
  pending->done.cancel();
}

// Blocking, on a pool thread of its own (not a caller's job), so that giving up on the wait never leaves a build
// running twice: the next caller joins this one, or starts anew once this one has stopped.
void build_job(ZipReader reader, PendingPtr pending) {
  const ZipFileStamp stamp = reader.stamp();
  // True when nobody waits any more; the build is then withdrawn at once, so no one can join it afterwards.
  auto stop = [&pending, &stamp] {
    {
      auto cache = archive_index_cache().lock();
      if (pending->waiters > 0) return false;
      if (auto it = cache->building.find(stamp); it != cache->building.end() && it->second == pending)
        cache->building.erase(it);
      pending->result = std::unexpected(index_abandoned());
    }
    pending->done.cancel();
    return true;
  };
  Result<IndexPtr> result = std::unexpected(IoError::other("archive index build failed"));
  bool remember = true;
  std::uint64_t nodes_made = 0;
  // Everything the build held is freed when this returns, before any trimming.
  auto build = [&]() -> bool {
    ZipReader owned = std::move(reader);
    const ArchiveIndexLimits limits = archive_index_limits();
    if (auto read = owned.read_directory(limits.entries, limits.name_bytes); !read) {
      result = std::unexpected(std::move(read.error()));
      return true;
    }
    if (stop()) return false;
    auto built = build_index(owned, limits, stop, nodes_made);
    if (!built) return false;
    result = std::move(*built);
    return true;
  };
  bool finished = false;
  try {
    g_index_builds.fetch_add(1, std::memory_order_relaxed);
    finished = build();
  } catch (const std::bad_alloc&) {
    // Not the archive's fault: the next caller may well succeed.
    remember = false;
    finished = true;
    result = std::unexpected(IoError::other("out of memory while indexing the archive"));
  }
  g_nodes_built.fetch_add(nodes_made, std::memory_order_relaxed);
  // A big tree given up on leaves its memory free in the allocator's heaps, where a process that never builds such a
  // tree again would keep it resident.
  if ((!finished || !result) && nodes_made > kTrimAfterNodes) ::malloc_trim(0);
  if (finished) publish(pending, stamp, std::move(result), remember);
}

using Found = std::variant<IndexPtr, PendingPtr>;

// Blocking. The cached index of the file's current version, or the build to wait for (joined or just started);
// either way the caller counts among its waiters.
Result<Found> find_or_start(const std::string& archive_path) {
  auto reader = ZipReader::open_file(archive_path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  PendingPtr pending;
  {
    auto cache = archive_index_cache().lock();
    if (auto it = cache->failed.find(reader->stamp()); it != cache->failed.end())
      return std::unexpected(it->second);
    for (auto it = cache->recent.begin(); it != cache->recent.end(); ++it) {
      if ((*it)->stamp != reader->stamp()) continue;
      IndexPtr index = *it;
      cache->recent.splice(cache->recent.begin(), cache->recent, it);
      return Found(std::move(index));
    }
    if (auto it = cache->building.find(reader->stamp()); it != cache->building.end()) {
      ++it->second->waiters;
      return Found(it->second);
    }
    pending = std::make_shared<PendingIndex>();
    pending->waiters = 1;
    cache->building.emplace(reader->stamp(), pending);
  }
  auto job = [reader = std::move(*reader), pending]() mutable { build_job(std::move(reader), std::move(pending)); };
  asio::post(blocking_pool(), std::move(job));
  return Found(std::move(pending));
}

// Counts a waiter out however its wait ends (an answer, or a caller that gave up).
class WaiterRelease {
 public:
  explicit WaiterRelease(PendingPtr pending) : pending_(std::move(pending)) {}
  WaiterRelease(const WaiterRelease&) = delete;
  WaiterRelease& operator=(const WaiterRelease&) = delete;
  ~WaiterRelease() {
    auto cache = archive_index_cache().lock();
    --pending_->waiters;
  }

 private:
  PendingPtr pending_;
};

asio::awaitable<Result<IndexPtr>> archive_index(std::string archive_path) {
  auto work = [archive_path] { return find_or_start(archive_path); };
  auto found = co_await run_blocking(blocking_pool(), std::move(work));
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (auto* index = std::get_if<IndexPtr>(&*found)) co_return std::move(*index);
  PendingPtr pending = std::get<PendingPtr>(std::move(*found));
  WaiterRelease release(pending);
  co_await pending->done.cancelled();
  Result<IndexPtr> result = std::unexpected(index_abandoned());
  {
    auto cache = archive_index_cache().lock();
    if (pending->result) result = *pending->result;
  }
  co_return result;
}

// The index for a listing: its listing error, if any, is the answer.
asio::awaitable<Result<IndexPtr>> listing_index(std::string archive_path) {
  auto index = co_await archive_index(std::move(archive_path));
  if (index && (*index)->listing_error) co_return std::unexpected(*(*index)->listing_error);
  co_return index;
}

// One entry, inflated block by block on the pool as the caller reads.
class ArchiveEntryReader final : public ByteReader {
 public:
  ArchiveEntryReader(ZipEntryStream stream, std::uint64_t skip)
      : stream_(std::make_shared<Shared>(std::move(stream))), skip_(skip) {}

  asio::awaitable<Result<std::string>> read_chunk(std::size_t max) override {
    while (taken_ == block_.size()) {
      if (ended_) co_return std::string();
      const std::uint64_t skip = std::min(skip_, kArchiveSkipPerJob);
      auto work = [shared = stream_, skip]() -> Result<std::pair<std::uint64_t, std::string>> {
        std::lock_guard lock(shared->mutex);
        if (skip > 0) {
          auto passed = shared->stream.skip(skip);
          if (!passed) return std::unexpected(std::move(passed.error()));
          return std::pair{*passed, std::string()};
        }
        auto data = shared->stream.read(kArchiveReadBlock);
        if (!data) return std::unexpected(std::move(data.error()));
        return std::pair{std::uint64_t{0}, std::move(*data)};
      };
      auto got = co_await run_blocking(blocking_pool(), std::move(work));
      if (!got) co_return std::unexpected(std::move(got.error()));
      if (skip > 0) {
        // Fewer than asked only at the end of the entry: nothing is left to pass over.
        skip_ = got->first < skip ? 0 : skip_ - skip;
        continue;
      }
      if (got->second.empty()) {
        ended_ = true;
        continue;
      }
      block_ = std::move(got->second);
      taken_ = 0;
    }
    // A caller that takes whole blocks gets each one as it is, without a copy.
    if (taken_ == 0 && max >= block_.size()) {
      std::string out = std::move(block_);
      block_.clear();
      co_return out;
    }
    const std::size_t n = std::min(max, block_.size() - taken_);
    std::string out = block_.substr(taken_, n);
    taken_ += n;
    co_return out;
  }

 private:
  // A pool job may still hold the stream after a caller gave up on it; the next job waits for that one.
  struct Shared {
    explicit Shared(ZipEntryStream s) : stream(std::move(s)) {}
    std::mutex mutex;
    ZipEntryStream stream;
  };
  std::shared_ptr<Shared> stream_;
  std::uint64_t skip_;
  std::string block_;
  std::size_t taken_ = 0;
  bool ended_ = false;
};

// Blocking. A stream over the entry, from the file of the index's version; nothing when the file changed since.
Result<std::optional<ZipEntryStream>> open_entry_of(std::string archive_path, ZipFileStamp stamp, ZipEntry entry) {
  auto reader = ZipReader::open_file(archive_path);
  if (!reader) return std::unexpected(std::move(reader.error()));
  if (reader->stamp() != stamp) return std::optional<ZipEntryStream>();
  auto stream = reader->open_entry(entry);
  if (!stream) return std::unexpected(std::move(stream.error()));
  return std::optional<ZipEntryStream>(std::move(*stream));
}

}  // namespace

std::uint64_t archive_index_builds() {
  return g_index_builds.load(std::memory_order_relaxed);
}

std::uint64_t archive_index_nodes_built() {
  return g_nodes_built.load(std::memory_order_relaxed);
}

ArchiveIndexLimits archive_index_limits() {
  return {g_limit_entries.load(std::memory_order_relaxed), g_limit_nodes.load(std::memory_order_relaxed),
          g_limit_name_bytes.load(std::memory_order_relaxed)};
}

void set_archive_index_limits(ArchiveIndexLimits limits) {
  g_limit_entries.store(limits.entries, std::memory_order_relaxed);
  g_limit_nodes.store(limits.nodes, std::memory_order_relaxed);
  g_limit_name_bytes.store(limits.name_bytes, std::memory_order_relaxed);
}

ArchiveProvider::ArchiveProvider(std::string archive_path) : archive_path_(std::move(archive_path)) {}

asio::awaitable<Result<Metadata>> ArchiveProvider::stat(std::string path) {
  if (path == "/") {
    Metadata root;
    root.is_dir = true;
    co_return root;
  }
  auto index = co_await listing_index(archive_path_);
  if (!index) co_return std::unexpected(std::move(index.error()));
  const IndexNode* node = (*index)->find(path);
  if (!node || node == &(*index)->nodes.front()) co_return std::unexpected(not_in_archive(path));
  co_return metadata_of(*node);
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
  const std::string dir = path == "/" ? path : std::string(trim_trailing_slashes(path));
  auto index = co_await listing_index(archive_path_);
  if (!index) co_return std::unexpected(std::move(index.error()));
  const ArchiveIndex& tree = **index;
  std::vector<DirEntry> out;
  // A path of slashes alone trims to nothing and names nothing; "/" itself is the root.
  const IndexNode* node = dir.empty() ? nullptr : tree.find(dir);
  if (!node) co_return out;
  out.reserve(node->child_count);
  for (std::uint32_t i = 0; i < node->child_count; ++i) {
    const IndexNode& child = tree.nodes[tree.children[node->first_child + i]];
    out.push_back(DirEntry::from(child.name, metadata_of(child)));
  }
  co_return out;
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
  // The file may be replaced between finding the entry and opening it; the index of the new version then answers.
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto index = co_await archive_index(archive_path_);
    if (!index) co_return std::unexpected(std::move(index.error()));
    const IndexNode* node = (*index)->find(path);
    if (!node || node->entry == kNoEntry) co_return std::unexpected(not_in_archive(path));
    const EntryLocation& at = (*index)->entries[node->entry];
    ZipEntry entry;
    entry.name = path.substr(1);
    entry.flags = at.flags;
    entry.method = at.method;
    entry.crc32 = at.crc32;
    entry.compressed_size = at.compressed_size;
    entry.uncompressed_size = at.uncompressed_size;
    entry.local_header_offset = at.local_header_offset;
    auto work = [archive = archive_path_, stamp = (*index)->stamp, entry = std::move(entry)]() mutable {
      return open_entry_of(std::move(archive), stamp, std::move(entry));
    };
    auto stream = co_await run_blocking(blocking_pool(), std::move(work));
    if (!stream) co_return std::unexpected(std::move(stream.error()));
    if (!*stream) continue;
    co_return std::make_unique<ArchiveEntryReader>(std::move(**stream), offset);
  }
  co_return std::unexpected(IoError::other("the archive keeps changing while it is read"));
}

asio::awaitable<Result<std::unique_ptr<ByteWriter>>> ArchiveProvider::open_write(std::string) {
  co_return std::unexpected(zip_read_only());
}

asio::awaitable<Result<std::string>> ArchiveProvider::volume_id(std::string) {
  co_return "archive-ref:" + archive_path_;
}

}  // namespace corvane
