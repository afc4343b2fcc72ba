/*
 * Decides, when an SFTP side is involved, whether a copy's source and destination meet on the
 * machine that stores them. Each end becomes a `Side` that asks its SFTP provider, or runs
 * `lstat`/`realpath` as a blocking pool job. `check_linked_self_copy` takes the source's status
 * and resolved path, works out where the destination will land with `landing`, and then compares
 * the two. On one server, equal or nested resolved paths are refused at once. Otherwise the
 * destination side's status at that path must also agree with the source's.
 */
#include "tree/self_copy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "volumes/local/local_provider.hpp"
#include "volumes/remote/sftp_provider.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// What both sides can say about a path.
struct Seen {
  bool is_dir = false;
  bool is_symlink = false;
  std::optional<std::uint64_t> size;
  std::optional<std::uint32_t> mtime;
  std::optional<std::uint32_t> mode;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
};

// Agreement in everything both sides know; a field either side lacks cannot vouch for sameness.
bool agrees(const Seen& a, const Seen& b, bool with_size) {
  // An empty optional on either side makes `same` false, so a field one side doesn't report makes
  // the two disagree and the copy goes ahead.
  auto same = [](const auto& x, const auto& y) { return x && y && *x == *y; };
  if (a.is_dir != b.is_dir || a.is_symlink != b.is_symlink) return false;
  // Folders are compared with `with_size` false, so their sizes never count.
  if (with_size && !same(a.size, b.size)) return false;
  return same(a.mtime, b.mtime) && same(a.mode, b.mode) && same(a.uid, b.uid) && same(a.gid, b.gid);
}

Seen from_attrs(const sftp::Attrs& attrs) {
  Seen s;
  s.is_dir = sftp::attrs_is_dir(attrs);
  s.is_symlink = sftp::attrs_is_symlink(attrs);
  s.size = attrs.size;
  s.mtime = attrs.mtime;
  s.mode = attrs.permissions;
  s.uid = attrs.uid;
  s.gid = attrs.gid;
  return s;
}

Result<Seen> local_seen(const std::string& path) {
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  Seen s;
  s.is_dir = S_ISDIR(st.st_mode);
  s.is_symlink = S_ISLNK(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // Only whole seconds are kept, narrowed to 32 bits like the other fields, so both sides are
  // compared in the same units.
  s.mtime = static_cast<std::uint32_t>(st.st_mtim.tv_sec);
  s.mode = static_cast<std::uint32_t>(st.st_mode);
  s.uid = static_cast<std::uint32_t>(st.st_uid);
  s.gid = static_cast<std::uint32_t>(st.st_gid);
  return s;
}

Result<std::string> local_realpath(const std::string& path) {
  // An empty path resolves as the current folder; the buffer `realpath` allocates is freed below
  // once copied.
  char* resolved = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
  if (!resolved) return std::unexpected(IoError::from_errno(errno));
  std::string out = resolved;
  std::free(resolved);
  return out;
}

// One side: the plain local disk or an SFTP server.
struct Side {
  ProviderPtr provider;
  // Null for the local disk; otherwise it points into `provider`, which keeps the SFTP provider
  // alive.
  SftpProvider* sftp = nullptr;

  asio::awaitable<Result<Seen>> seen(std::string path) const {
    if (sftp) {
      auto attrs = co_await sftp->attributes(std::move(path));
      if (!attrs) co_return std::unexpected(std::move(attrs.error()));
      co_return from_attrs(*attrs);
    }
    auto work = [path = std::move(path)] { return local_seen(path); };
    co_return co_await run_blocking(blocking_pool(), std::move(work));
  }

  asio::awaitable<Result<std::string>> realpath(std::string path) const {
    if (sftp) co_return co_await sftp->real_path(std::move(path));
    auto work = [path = std::move(path)] { return local_realpath(path); };
    co_return co_await run_blocking(blocking_pool(), std::move(work));
  }
};

std::string last_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string join_resolved(const std::string& base, std::string_view name) {
  // Avoids a doubled slash when the base is the root: "/" and "x" give "/x".
  if (base.empty() || base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

// Where a destination lands once its missing folders are made: the longest existing prefix resolved by its side,
// then the missing components as text ("." skipped, ".." one up).
asio::awaitable<std::optional<std::string>> landing(Side side, std::string path) {
  std::vector<std::string> missing;  // innermost first
  std::string existing = path;
  std::string real;
  // `guard` bounds the peeling at 4097 components, so a path that never resolves cannot loop
  // forever.
  for (int guard = 0;; ++guard) {
    std::string probe = existing.empty() ? std::string(".") : existing;
    if (auto resolved = co_await side.realpath(std::move(probe))) {
      real = std::move(*resolved);
      break;
    }
    // Example: for "/srv/new/a/b" where only "/srv" exists, the loop fails three times, leaving
    // `missing` as [b, a, new], and stops once "/srv" resolves.
    if (existing.empty() || existing == "/" || guard > 4096) co_return std::nullopt;
    missing.push_back(last_name(existing));
    std::string parent = parent_path(existing);
    if (parent == existing) co_return std::nullopt;
    existing = std::move(parent);
  }
  // Missing parts are replayed outermost first: with "/srv" resolving to "/data/srv", the result
  // is "/data/srv/new/a/b".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (it->empty() || *it == ".") continue;
    // New folders hold no links, so ".." simply goes up one level of the resolved text.
    if (*it == "..") {
      auto parent = parent_path(real);
      if (!parent.empty()) real = parent;
      continue;
    }
    real = join_resolved(real, *it);
  }
  // Converted before co_return: g++ 12 destroys a local converted by co_return itself twice.
  std::optional<std::string> out(std::move(real));
  co_return out;
}

bool is_at_or_below(const std::string& path, const std::string& folder) {
  if (path == folder) return true;
  // The root folder holds every absolute path.
  if (folder == "/") return path.starts_with('/');
  // The "/" check keeps "/a/bc" from counting as below "/a/b".
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

Side side_of(const ProviderPtr& provider) {
  // `dynamic_cast` gives null for any provider that isn't SFTP, and that is what marks a local
  // side.
  return Side{provider, dynamic_cast<SftpProvider*>(provider.get())};
}

IoError refusal(const char* text) {
  return IoError{ErrorKind::InvalidInput, text};
}

}  // namespace

bool linked_self_copy_applies(const Provider& source, const Provider& destination) {
  const bool source_sftp = dynamic_cast<const SftpProvider*>(&source) != nullptr;
  const bool destination_sftp = dynamic_cast<const SftpProvider*>(&destination) != nullptr;
  if (source_sftp && destination_sftp) return true;
  return (source_sftp && is_plain_local(destination)) || (destination_sftp && is_plain_local(source));
}

asio::awaitable<Result<void>> check_linked_self_copy(ProviderPtr source, std::string source_path,
                                                     ProviderPtr destination, std::string destination_path) {
  if (!linked_self_copy_applies(*source, *destination)) co_return Result<void>{};
  const Side from = side_of(source);
  const Side to = side_of(destination);
  // One server: its own resolution of both paths decides.
  const bool one_server = from.sftp && to.sftp && from.sftp->endpoint_key() == to.sftp->endpoint_key();

  auto seen = co_await from.seen(source_path);
  // A source that can't be looked up, or that is a link, refuses nothing.
  if (!seen || seen->is_symlink) co_return Result<void>{};
  auto real = co_await from.realpath(source_path);
  if (!real) co_return Result<void>{};
  auto lands = co_await landing(to, destination_path);
  if (!lands) co_return Result<void>{};

  if (seen->is_dir) {
    if (!is_at_or_below(*lands, *real)) co_return Result<void>{};
    if (one_server) co_return std::unexpected(refusal(kCopyIntoItselfText));
    // Is the folder at the source's resolved path on the destination's side the source itself?
    auto there = co_await to.seen(*real);
    if (there && agrees(*seen, *there, false)) co_return std::unexpected(refusal(kCopyIntoItselfText));
    co_return Result<void>{};
  }
  // For a file, only a landing exactly at the source's resolved path can be the same file.
  if (*lands != *real) co_return Result<void>{};
  if (one_server) co_return std::unexpected(refusal(kCopyOntoItselfText));
  auto there = co_await to.seen(*lands);
  if (there && agrees(*seen, *there, true)) co_return std::unexpected(refusal(kCopyOntoItselfText));
  co_return Result<void>{};
}

}  // namespace corvane
