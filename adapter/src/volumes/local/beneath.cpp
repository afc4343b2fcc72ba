/*
 * Resolves paths beneath an already open directory descriptor and serves a read-only provider over
 * one. `open_beneath` uses the kernel's openat2 when a one-time probe finds it, else a walk that
 * opens one component at a time. When an absolute link can be rebased, it retries a refused
 * resolution through the walk. `BeneathProvider` turns each call's path into the part below its
 * base text and opens that part as an O_PATH descriptor on the blocking pool. It then hands that
 * descriptor to stat, listing or the local reader through its /proc/self/fd path. Every change is
 * refused, and `HeldProvider` forwards each call while it keeps a descriptor open.
 */
#include "volumes/local/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <vector>

#include "async/blocking.hpp"
#include "async/runtime.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// As many links as the kernel follows in one resolution.
constexpr int kMaxBeneathLinks = 40;

// -1 means nothing is forced; any other value is a `BeneathWay` cast to int. It is atomic so a
// test can set it while pool threads read it.
std::atomic<int> g_forced_way{-1};

IoError beneath_errno(int err) {
  // EXDEV is the error that both openat2 and the walk give for leaving the root. It is mapped to
  // `kLeavesScope` so that `leaves_root` can recognise it whichever way produced it.
  if (err == EXDEV) return {ErrorKind::PermissionDenied, kLeavesScope};
  return IoError::from_errno(err);
}

Result<UniqueFd> beneath_fail(int err) {
  return std::unexpected(beneath_errno(err));
}

bool kernel_has_openat2() {
  // The probe runs once per process. Any result other than ENOSYS, even a failure, means the
  // system call exists.
  static const bool has = [] {
    open_how how{};
    how.flags = O_PATH | O_CLOEXEC;
    long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
    if (fd >= 0) {
      ::close(static_cast<int>(fd));
      return true;
    }
    return errno != ENOSYS;
  }();
  return has;
}

// The components are pushed in front of what is still to do, so a link's target is resolved before
// the rest of the path. For example, with [c] pending, a link whose target is "x/y" leaves [x, y,
// c]. Empty and "." components are dropped and ".." is kept, so "a//./b/" yields [a, b] and ""
// yields nothing.
void push_components(std::deque<std::string>& todo, std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0; start <= text.size();) {
    auto slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    auto part = text.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  todo.insert(todo.begin(), parts.begin(), parts.end());
}

bool same_file(const struct ::stat& a, const struct ::stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Runs `work` on the pool; a job that dies abnormally becomes kind other, as the caller can do nothing better.
template <class F>
auto beneath_on_pool(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  // Cancellation (operation_aborted) and out-of-memory are rethrown unchanged. Any other failure
  // reaches the caller as a result, not an exception.
  try {
    co_return co_await run_blocking(blocking_pool(), std::move(work));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(IoError::other(e.what()));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    co_return std::unexpected(IoError::other(e.what()));
  }
}

}  // namespace

BeneathWay beneath_way() {
  const int forced = g_forced_way.load();
  // A forced way wins over the probe.
  if (forced >= 0) return static_cast<BeneathWay>(forced);
  return kernel_has_openat2() ? BeneathWay::openat2 : BeneathWay::walk;
}

void set_beneath_way_for_tests(std::optional<BeneathWay> forced) {
  g_forced_way.store(forced ? static_cast<int>(*forced) : -1);
}

std::string fd_path(int fd) {
  return "/proc/self/fd/" + std::to_string(fd);
}

std::string current_path(int fd) {
  std::string buf(4096, '\0');
  const auto n = ::readlink(fd_path(fd).c_str(), buf.data(), buf.size());
  // A link that fills the whole buffer may have been cut short, so it counts as unreadable, like a
  // failed read.
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Result<UniqueFd> open_beneath_openat2(int root, std::string_view rest, int flags) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // openat2 resolves "." to `root` itself, which is what an empty `rest` means.
  const std::string path = rest.empty() ? std::string(".") : std::string(rest);
  // EAGAIN: a rename elsewhere raced a ".." step; the kernel asks for a retry rather than risk an escape.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // After 16 retries the EAGAIN is returned like any other error.
    if (errno == EAGAIN && attempt < 16) continue;
    return beneath_fail(errno);
  }
}

Result<UniqueFd> open_beneath_walk(int root, std::string_view rest, int flags, const RebaseAbsolute& rebase) {
  // O_NOFOLLOW is removed from the flags and handled by the walk itself. The last component is
  // then looked at without following a link, and an intermediate link is always followed.
  const bool follow_last = (flags & O_NOFOLLOW) == 0;
  const int final_flags = (flags & ~O_NOFOLLOW) | O_CLOEXEC;
  std::deque<std::string> todo;
  push_components(todo, rest);
  // ".." pops this stack instead of opening a parent. The walk therefore never holds a directory
  // above `root`.
  std::vector<UniqueFd> below;  // the directories entered under `root`, innermost last
  auto here = [&] { return below.empty() ? root : below.back().get(); };
  auto open_here = [&]() -> Result<UniqueFd> {
    UniqueFd fd(::openat(here(), ".", final_flags));
    if (fd.get() < 0) return beneath_fail(errno);
    return fd;
  };
  if (todo.empty()) return open_here();
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    const bool last = todo.empty();
    if (name == "..") {
      // ".." at `root` itself would lead above it.
      if (below.empty()) return beneath_fail(EXDEV);
      below.pop_back();
      if (last) return open_here();
      continue;
    }
    // Each component by itself and never through a link, so nothing between two steps can lead the walk out.
    UniqueFd entry(::openat(here(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (entry.get() < 0) return beneath_fail(errno);
    struct ::stat st {};
    if (::fstatat(entry.get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) return beneath_fail(errno);
    if (S_ISLNK(st.st_mode) && (!last || follow_last)) {
      // Each link followed counts against one limit for the whole resolution, so a loop of links
      // ends with ELOOP.
      if (++links > kMaxBeneathLinks) return beneath_fail(ELOOP);
      std::string target(4096, '\0');
      const auto n = ::readlinkat(entry.get(), "", target.data(), target.size());
      if (n < 0) return beneath_fail(errno);
      target.resize(static_cast<std::size_t>(n));
      if (target.empty()) return beneath_fail(ENOENT);
      // An absolute target names a place from the machine's root, not from this one: only one that leads back
      // below the root is followed, from the root.
      if (target.front() == '/') {
        auto below_root = rebase ? rebase(target) : std::nullopt;
        if (!below_root) return beneath_fail(EXDEV);
        // The rebased target is relative to the root, so the stack is dropped and the walk starts
        // again from `root`.
        below.clear();
        target = std::move(*below_root);
      }
      push_components(todo, target);
      // A target with no components, such as "." or an absolute path rebased to "", names the
      // directory the walk is in now.
      if (todo.empty()) return open_here();
      continue;
    }
    if (!last) {
      if (!S_ISDIR(st.st_mode)) return beneath_fail(ENOTDIR);
      below.push_back(std::move(entry));
      continue;
    }
    // With O_PATH the descriptor already opened without following is the result. With O_NOFOLLOW
    // on a final link, that descriptor is the link itself.
    if ((final_flags & O_PATH) != 0) {
      if ((flags & O_DIRECTORY) != 0 && !S_ISDIR(st.st_mode)) return beneath_fail(ENOTDIR);
      return entry;
    }
    // The real open: a link swapped in since the look above fails (O_NOFOLLOW), another file is noticed.
    UniqueFd fd(::openat(here(), name.c_str(), final_flags | O_NOFOLLOW));
    if (fd.get() < 0) return beneath_fail(errno);
    struct ::stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return beneath_fail(errno);
    if (!same_file(st, opened)) return beneath_fail(EAGAIN);
    return fd;
  }
  return open_here();
}

bool leaves_root(const IoError& error) {
  // The refusal is recognised by its kind and message together, which `beneath_errno(EXDEV)` and
  // `outside_base` both produce.
  return error.kind == ErrorKind::PermissionDenied && error.message == kLeavesScope;
}

Result<UniqueFd> open_beneath(int root, std::string_view rest, int flags, const RebaseAbsolute& rebase) {
  // Without `rebase`, an openat2 refusal is final, and any absolute link fails with EXDEV.
  if (beneath_way() == BeneathWay::walk) return open_beneath_walk(root, rest, flags, rebase);
  auto fd = open_beneath_openat2(root, rest, flags);
  // The kernel refuses every absolute link; the walk tells those that lead back below the root from the others.
  if (!fd && rebase && leaves_root(fd.error())) return open_beneath_walk(root, rest, flags, rebase);
  return fd;
}

namespace {

// The part of `path` below `base_text`: "" for the base itself; nothing for a path that is not below it by text.
std::optional<std::string> rest_below(const std::string& base_text, std::string_view path) {
  // Examples: with base "/a/b", the path "/a/b//c" gives "c" and "/a/bc" gives nothing. With base
  // "/", the path "/x" gives "x".
  if (path == base_text) return std::string();
  if (!path.starts_with(base_text)) return std::nullopt;
  auto rest = path.substr(base_text.size());
  // This test is reached only when `path` is longer than `base_text`, so `rest` is not empty here.
  if (!base_text.empty() && base_text.back() != '/' && rest.front() != '/') return std::nullopt;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(rest);
}

IoError outside_base() {
  return {ErrorKind::PermissionDenied, kLeavesScope};
}

IoError scope_read_only() {
  return {ErrorKind::PermissionDenied, kScopeReadOnly};
}

// The place a call names, held open for the length of the call.
struct BeneathTarget {
  // The pinned place with links followed; it is null when the place does not exist.
  SharedFd base;
  // The same entry with its last link not followed.
  SharedFd base_entry;
  std::string base_text;

  // `follow`: the last link followed (for listing and reading), else the entry itself (for a status).
  Result<SharedFd> open(const std::string& path, bool follow, int extra_flags = 0) const {
    auto rest = rest_below(base_text, path);
    if (!rest) return std::unexpected(outside_base());
    if (!base) return std::unexpected(IoError::from_errno(ENOENT));
    if (rest->empty()) return follow ? base : base_entry;
    auto fd = open_beneath(base->get(), *rest, O_PATH | extra_flags | (follow ? 0 : O_NOFOLLOW));
    if (!fd) return std::unexpected(std::move(fd.error()));
    return std::make_shared<const UniqueFd>(std::move(*fd));
  }
};

Result<Metadata> stat_beneath(const BeneathTarget& target, const std::string& path) {
  auto fd = target.open(path, false);
  if (!fd) return std::unexpected(std::move(fd.error()));
  struct ::stat st {};
  // AT_EMPTY_PATH on the O_PATH descriptor gives the status of the entry itself, so a link is
  // reported as a link.
  if (::fstatat((*fd)->get(), "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(IoError::from_errno(errno));
  return local_fs::metadata_of(st);
}

Result<std::vector<DirEntry>> list_beneath(const BeneathTarget& target, const std::string& path) {
  // O_DIRECTORY makes a path that isn't a directory fail before any listing.
  auto fd = target.open(path, true, O_DIRECTORY);
  if (!fd) return std::unexpected(std::move(fd.error()));
  // The listing opens the held directory itself and states its entries relative to it.
  return local_fs::list_with_metadata(fd_path((*fd)->get()));
}

}  // namespace

BeneathProvider::BeneathProvider(SharedFd base, SharedFd base_entry, std::string base_text)
    : base_(std::move(base)), base_entry_(std::move(base_entry)), base_text_(std::move(base_text)) {}

asio::awaitable<Result<Metadata>> BeneathProvider::stat(std::string path) {
  // The work captures its own copies of both shared descriptors, which keeps them open while it
  // runs on the pool.
  auto work = [target = BeneathTarget{base_, base_entry_, base_text_}, path = std::move(path)] {
    return stat_beneath(target, path);
  };
  co_return co_await beneath_on_pool(std::move(work));
}

asio::awaitable<Result<std::vector<std::string>>> BeneathProvider::list(std::string path) {
  // Built on the metadata listing; only the names are kept.
  auto entries = co_await list_with_metadata(std::move(path));
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (auto& e : *entries) names.push_back(std::move(e.name));
  co_return names;
}

asio::awaitable<Result<std::vector<DirEntry>>> BeneathProvider::list_with_metadata(std::string path) {
  auto work = [target = BeneathTarget{base_, base_entry_, base_text_}, path = std::move(path)] {
    return list_beneath(target, path);
  };
  co_return co_await beneath_on_pool(std::move(work));
}

asio::awaitable<Result<std::unique_ptr<ByteReader>>> BeneathProvider::open_read(std::string path,
                                                                                std::uint64_t offset) {
  auto work = [target = BeneathTarget{base_, base_entry_, base_text_}, path = std::move(path)] {
    // Links are followed here so the reader gets the file a link names.
    return target.open(path, true);
  };
  auto held = co_await beneath_on_pool(std::move(work));
  if (!held) co_return std::unexpected(std::move(held.error()));
  // The local reader opens the held file through its descriptor's path (regular files only, never blocking on a
  // FIFO); `held` keeps it pinned until that open is done.
  co_return co_await LocalProvider::open_read(fd_path((*held)->get()), offset);
}

asio::awaitable<Result<std::string>> BeneathProvider::volume_id(std::string path) {
  auto work = [target = BeneathTarget{base_, base_entry_, base_text_}, path = std::move(path)]() -> Result<std::string> {
    auto fd = target.open(path, true);
    if (!fd) return std::unexpected(std::move(fd.error()));
    // The volume is that of the held entry, reached through its descriptor path.
    return local_fs::volume_id(fd_path((*fd)->get()));
  };
  co_return co_await beneath_on_pool(std::move(work));
}

asio::awaitable<Result<std::string>> BeneathProvider::read_link(std::string path) {
  auto work = [target = BeneathTarget{base_, base_entry_, base_text_}, path = std::move(path)]() -> Result<std::string> {
    // Not followed, so the descriptor is the link itself and readlinkat with "" reads its target.
    auto fd = target.open(path, false);
    if (!fd) return std::unexpected(std::move(fd.error()));
    std::string out(4096, '\0');
    const auto n = ::readlinkat((*fd)->get(), "", out.data(), out.size());
    if (n < 0) return std::unexpected(IoError::from_errno(errno));
    out.resize(static_cast<std::size_t>(n));
    return out;
  };
  co_return co_await beneath_on_pool(std::move(work));
}

// Each change below fails the same way, whatever path it names.
asio::awaitable<Result<void>> BeneathProvider::create_dir(std::string) {
  co_return std::unexpected(scope_read_only());
}
asio::awaitable<Result<void>> BeneathProvider::remove_file(std::string) {
  co_return std::unexpected(scope_read_only());
}
asio::awaitable<Result<void>> BeneathProvider::remove_dir(std::string) {
  co_return std::unexpected(scope_read_only());
}
asio::awaitable<Result<void>> BeneathProvider::rename(std::string, std::string) {
  co_return std::unexpected(scope_read_only());
}
asio::awaitable<Result<std::unique_ptr<ByteWriter>>> BeneathProvider::open_write(std::string) {
  co_return std::unexpected(scope_read_only());
}
asio::awaitable<Result<void>> BeneathProvider::symlink(std::string, std::string) {
  co_return std::unexpected(scope_read_only());
}

// Each call is forwarded unchanged; `held_` is never used by a call and only keeps its descriptor
// open.
asio::awaitable<Result<Metadata>> HeldProvider::stat(std::string path) {
  co_return co_await inner_->stat(std::move(path));
}
asio::awaitable<Result<std::vector<std::string>>> HeldProvider::list(std::string path) {
  co_return co_await inner_->list(std::move(path));
}
asio::awaitable<Result<std::vector<DirEntry>>> HeldProvider::list_with_metadata(std::string path) {
  co_return co_await inner_->list_with_metadata(std::move(path));
}
asio::awaitable<Result<void>> HeldProvider::create_dir(std::string path) {
  co_return co_await inner_->create_dir(std::move(path));
}
asio::awaitable<Result<void>> HeldProvider::remove_file(std::string path) {
  co_return co_await inner_->remove_file(std::move(path));
}
asio::awaitable<Result<void>> HeldProvider::remove_dir(std::string path) {
  co_return co_await inner_->remove_dir(std::move(path));
}
asio::awaitable<Result<void>> HeldProvider::rename(std::string from, std::string to) {
  co_return co_await inner_->rename(std::move(from), std::move(to));
}
asio::awaitable<Result<std::unique_ptr<ByteReader>>> HeldProvider::open_read(std::string path, std::uint64_t offset) {
  co_return co_await inner_->open_read(std::move(path), offset);
}
asio::awaitable<Result<std::unique_ptr<ByteWriter>>> HeldProvider::open_write(std::string path) {
  co_return co_await inner_->open_write(std::move(path));
}
asio::awaitable<Result<std::string>> HeldProvider::volume_id(std::string path) {
  co_return co_await inner_->volume_id(std::move(path));
}
asio::awaitable<Result<std::string>> HeldProvider::read_link(std::string path) {
  co_return co_await inner_->read_link(std::move(path));
}
asio::awaitable<Result<void>> HeldProvider::symlink(std::string target, std::string link) {
  co_return co_await inner_->symlink(std::move(target), std::move(link));
}

}  // namespace corvane
