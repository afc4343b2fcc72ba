#include "volumes/local/local_provider.hpp"
#include "base/fd.hpp"
#include "base/file_replace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <typeinfo>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "base/path_text.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kBackgroundTaskFailed = "background task failed";

IoError last_error() {
  return IoError::from_errno(errno);
}

// Runs `work` on the pool; a job that dies abnormally (or is dropped by a stopping pool) is "background task
// failed", as the caller can do nothing better with it.
template <class F>
auto on_pool(F work) -> asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await run_blocking(blocking_pool(), std::move(work));
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::unexpected(IoError::other(kBackgroundTaskFailed));
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    co_return std::unexpected(IoError::other(kBackgroundTaskFailed));
  }
}

Result<void> check(int rc) {
  if (rc != 0) return std::unexpected(last_error());
  return {};
}

bool is_dot_or_dotdot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// For descriptors opened with O_NONBLOCK as their only changeable status flag: setting no flags clears just that
// one, without first reading the flags (a system call per file counts when a tree of small files is copied).
void clear_nonblocking(int fd) {
  ::fcntl(fd, F_SETFL, 0);
}

class LocalReader final : public ByteReader {
 public:
  explicit LocalReader(UniqueFd fd) : fd_(std::make_shared<UniqueFd>(std::move(fd))) {}

  asio::awaitable<Result<std::string>> read_chunk(std::size_t max) override {
    auto work = [fd = fd_, max]() -> Result<std::string> {
      std::string buf(max, '\0');
      for (;;) {
        ssize_t n = ::read(fd->get(), buf.data(), buf.size());
        if (n >= 0) {
          buf.resize(static_cast<std::size_t>(n));
          return buf;
        }
        if (errno != EINTR) return std::unexpected(last_error());
      }
    };
    co_return co_await on_pool(std::move(work));
  }

 private:
  std::shared_ptr<UniqueFd> fd_;
};

// Writes a file's new content through a replacement (base/file_replace.hpp): the old file stays whole until the
// shutdown puts the new one in place, and a writer dropped before that leaves it whole.
class LocalWriter final : public ByteWriter {
 public:
  // `sync_first`: the content is synced before it goes in place even where nothing was there when the writer
  // opened (something may be there by the time it is renamed in).
  explicit LocalWriter(file_replace::FileReplacement file, bool sync_first = false)
      : file_(std::make_shared<file_replace::FileReplacement>(std::move(file))), sync_first_(sync_first) {}
  LocalWriter(const LocalWriter&) = delete;
  LocalWriter& operator=(const LocalWriter&) = delete;
  // Abandoning may remove a large new file: on the pool, never on the thread that drops the writer.
  ~LocalWriter() override {
    if (file_ && *file_) asio::post(blocking_pool(), [file = std::move(file_)] { file->abandon(); });
  }

  asio::awaitable<Result<void>> write(std::string data) override {
    if (!file_ || !*file_) co_return std::unexpected(IoError::other("write after shutdown"));
    auto work = [file = file_, data = std::move(data)]() -> Result<void> {
      std::size_t done = 0;
      while (done < data.size()) {
        ssize_t n = ::write(file->fd(), data.data() + done, data.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          return std::unexpected(last_error());
        }
        done += static_cast<std::size_t>(n);
      }
      return {};
    };
    co_return co_await on_pool(std::move(work));
  }

  int descriptor() const override { return file_ && *file_ ? file_->fd() : -1; }

  // Puts the content in place; a failure (a deferred write error, a full disk at the sync) leaves the old file.
  asio::awaitable<Result<void>> shutdown() override {
    if (!file_) co_return Result<void>{};
    auto work = [file = std::move(file_), sync = sync_first_]() -> Result<void> {
      if (sync && *file && ::fdatasync(file->fd()) != 0) {
        const auto error = last_error();
        file->abandon();
        return std::unexpected(error);
      }
      return file->commit();
    };
    co_return co_await on_pool(std::move(work));
  }

 private:
  std::shared_ptr<file_replace::FileReplacement> file_;
  bool sync_first_ = false;
};

// Statuses for one listing, taken relative to the open directory. They are most of a big listing's time and
// independent of one another, so past kParallelStatMin entries they are shared out in chunks with pool
// threads that happen to be free. The listing's own thread claims chunks too and only ever waits for chunks a
// helper has already claimed, never for a helper to start: on a busy pool it simply does every chunk itself,
// so a listing can't stall waiting for the pool it runs on. The batch owns the directory and every helper
// co-owns the batch, so the descriptor outlives any helper that is still running.
class StatBatch : public std::enable_shared_from_this<StatBatch> {
 public:
  static constexpr std::size_t kChunk = 256;
  static constexpr std::size_t kParallelStatMin = 4096;

  StatBatch(UniqueDir dir, std::vector<std::string> names)
      : dir_(std::move(dir)),
        dfd_(::dirfd(dir_.get())),
        entries_(names.size()),
        failed_(names.size(), 0),
        chunks_((names.size() + kChunk - 1) / kChunk) {
    for (std::size_t i = 0; i < names.size(); ++i) entries_[i].name = std::move(names[i]);
  }

  // Returns once every status is taken.
  void run() {
    if (entries_.size() >= kParallelStatMin) {
      std::size_t helpers = std::min<std::size_t>(chunks_, std::max<std::size_t>(2, usable_cores())) - 1;
      for (std::size_t i = 0; i < helpers; ++i)
        asio::post(blocking_pool(), [self = shared_from_this()] { self->work(); });
    }
    work();
    std::unique_lock lock(mutex_);
    done_cv_.wait(lock, [this] { return done_ == chunks_; });
  }

  // The entries whose status could be taken, in name order.
  std::vector<DirEntry> take() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      if (!failed_[i]) {
        if (kept != i) entries_[kept] = std::move(entries_[i]);
        ++kept;
      }
    entries_.resize(kept);
    return std::move(entries_);
  }

 private:
  // Nothing here allocates but a time of more than 15 digits; failing that ends the process rather than leave a
  // claimed chunk unfinished and the listing waiting for it.
  void work() noexcept {
    for (;;) {
      const std::size_t chunk = next_.fetch_add(1);
      if (chunk >= chunks_) return;
      const std::size_t end = std::min(entries_.size(), (chunk + 1) * kChunk);
      for (std::size_t i = chunk * kChunk; i < end; ++i) {
        struct ::stat st {};
        if (::fstatat(dfd_, entries_[i].name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          failed_[i] = 1;
          continue;
        }
        entries_[i] = DirEntry::from(std::move(entries_[i].name), local_fs::metadata_of(st));
      }
      std::lock_guard lock(mutex_);
      if (++done_ == chunks_) done_cv_.notify_all();
    }
  }

  UniqueDir dir_;
  const int dfd_;
  std::vector<DirEntry> entries_;
  std::vector<unsigned char> failed_;  // each element written only by the thread that claimed its chunk
  const std::size_t chunks_;
  std::atomic<std::size_t> next_{0};
  std::mutex mutex_;
  std::condition_variable done_cv_;
  std::size_t done_ = 0;
};

}  // namespace

bool is_plain_local(const Provider& provider) {
  return typeid(provider) == typeid(LocalProvider);
}

namespace local_fs {

Metadata metadata_of(const struct ::stat& st) {
  Metadata m;
  m.dev = static_cast<std::uint64_t>(st.st_dev);
  if (st.st_mtim.tv_sec >= 0 && st.st_mtim.tv_nsec >= 0 && st.st_mtim.tv_nsec < 1'000'000'000)
    m.modified = std::to_string(st.st_mtim.tv_sec);
  m.size = static_cast<std::uint64_t>(st.st_size);
  m.is_dir = (st.st_mode & S_IFMT) == S_IFDIR;
  m.is_symlink = (st.st_mode & S_IFMT) == S_IFLNK;
  return m;
}

// Each function here that hands a path to the system refuses a NUL in it first: the last guard, where the text
// becomes a C string and a NUL would make the call act on the shorter path in front of it.
Result<Metadata> stat(const std::string& path) {
  if (has_nul_byte(path)) return std::unexpected(nul_in_path());
  struct ::stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::unexpected(last_error());
  return metadata_of(st);
}

Result<void> create_dir_all(const std::string& path) {
  if (has_nul_byte(path)) return std::unexpected(nul_in_path());
  if (stat(path)) return {};
  auto parent = parent_path(path);
  if (!parent.empty() && parent != path)
    if (auto made = create_dir_all(parent); !made) return made;
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  auto error = last_error();
  // Another writer may have made it between our stat and mkdir.
  if (stat(path)) return {};
  return std::unexpected(std::move(error));
}

Result<std::vector<DirEntry>> list_with_metadata(const std::string& path) {
  return list_with_metadata_where(path, {});
}

namespace {

Result<UniqueDir> open_dir(const std::string& path) {
  if (has_nul_byte(path)) return std::unexpected(nul_in_path());
  UniqueFd dfd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd.get() < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(dfd.get());
  if (!dir) return std::unexpected(last_error());
  dfd.release();  // the stream owns it now
  return UniqueDir(dir);
}

// Calls `each` with every entry but "." and "..", in the directory's own order.
template <class F>
Result<void> for_each_entry(DIR* dir, F each) {
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (!ent) {
      if (errno != 0) return std::unexpected(last_error());
      return {};
    }
    if (!is_dot_or_dotdot(ent->d_name)) each(*ent);
  }
}

}  // namespace

Result<std::vector<DirEntry>> list_with_metadata_where(
    const std::string& path, const std::function<bool(std::string_view, unsigned char)>& keep) {
  auto dir = open_dir(path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::vector<std::string> names;
  auto listed = for_each_entry(dir->get(), [&](const struct dirent& ent) {
    if (!keep || keep(ent.d_name, ent.d_type)) names.emplace_back(ent.d_name);
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::sort(names.begin(), names.end());
  auto batch = std::make_shared<StatBatch>(std::move(*dir), std::move(names));
  batch->run();
  return batch->take();
}

Result<std::vector<TypedName>> list_types(const std::string& path) {
  auto dir = open_dir(path);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const int dfd = ::dirfd(dir->get());
  std::vector<TypedName> entries;
  auto listed = for_each_entry(dir->get(), [&](const struct dirent& ent) {
    unsigned char type = ent.d_type;
    if (type == DT_UNKNOWN) {
      struct ::stat st {};
      // Gone since it was listed: left out, as a listing with statuses leaves it out.
      if (::fstatat(dfd, ent.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = IFTODT(st.st_mode);
    }
    entries.push_back(TypedName{ent.d_name, type});
  });
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::sort(entries.begin(), entries.end(), [](const TypedName& a, const TypedName& b) { return a.name < b.name; });
  return entries;
}

Result<UniqueFd> open_regular_for_read(const std::string& path) {
  if (has_nul_byte(path)) return std::unexpected(nul_in_path());
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return std::unexpected(last_error());
  struct ::stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode)) {
    if (S_ISDIR(st.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
    return std::unexpected(IoError{ErrorKind::InvalidInput, kNotRegularFile});
  }
  // Regular files never block; clearing the flag keeps later reads plain.
  clear_nonblocking(fd.get());
  return fd;
}

Result<std::uint64_t> copy_range(int in, int out, std::uint64_t max) {
  // One call moves at most this much, far below what the kernel paths accept in one go.
  constexpr std::uint64_t kCallLimit = 1 << 30;
  constexpr std::size_t kBufferSize = 1048576;
  enum class Way { kernel_copy, send, buffer };
  Way way = Way::kernel_copy;
  std::unique_ptr<char[]> buffer;
  std::uint64_t done = 0;
  while (done < max) {
    const auto want = static_cast<std::size_t>(std::min(max - done, kCallLimit));
    ssize_t n = -1;
    if (way == Way::kernel_copy) {
      n = ::copy_file_range(in, nullptr, out, nullptr, want, 0);
    } else if (way == Way::send) {
      n = ::sendfile(out, in, nullptr, want);
    } else {
      if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
      n = ::read(in, buffer.get(), std::min(want, kBufferSize));
      if (n > 0) {
        for (ssize_t put = 0; put < n;) {
          ssize_t w = ::write(out, buffer.get() + put, static_cast<std::size_t>(n - put));
          if (w < 0 && errno == EINTR) continue;
          // What was read but not written is lost to the positions: the caller gives the copy up anyway.
          if (w < 0) return std::unexpected(last_error());
          put += w;
        }
      }
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      // A kernel path the file systems (or a sandbox) don't offer: the next way finds the real error, if any.
      const bool unsupported = errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP ||
                               errno == EBADF || errno == EPERM || errno == ETXTBSY;
      if (way == Way::buffer || !unsupported) return std::unexpected(last_error());
      way = way == Way::kernel_copy ? Way::send : Way::buffer;
      continue;
    }
    if (n == 0) {
      // Some files (those of pseudo file systems) look empty to the kernel paths: when they found nothing at
      // all, a plain read decides whether the end was reached.
      if (way == Way::buffer || done > 0) break;
      way = Way::buffer;
      continue;
    }
    done += static_cast<std::uint64_t>(n);
  }
  return done;
}

std::string volume_id(const std::string& path) {
  struct ::stat st {};
  if (has_nul_byte(path) || ::stat(path.c_str(), &st) != 0) return path;
  return "local-dev-" + std::to_string(static_cast<std::uint64_t>(st.st_dev));
}

}  // namespace local_fs

asio::awaitable<Result<Metadata>> LocalProvider::stat(std::string path) {
  auto work = [path = std::move(path)] { return local_fs::stat(path); };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<std::vector<std::string>>> LocalProvider::list(std::string path) {
  auto work = [path = std::move(path)]() -> Result<std::vector<std::string>> {
    if (has_nul_byte(path)) return std::unexpected(nul_in_path());
    UniqueDir dir(::opendir(path.c_str()));
    if (!dir) return std::unexpected(last_error());
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(dir.get());
      if (!ent) {
        if (errno != 0) return std::unexpected(last_error());
        return names;
      }
      if (!is_dot_or_dotdot(ent->d_name)) names.emplace_back(ent->d_name);
    }
  };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<std::vector<DirEntry>>> LocalProvider::list_with_metadata(std::string path) {
  auto work = [path = std::move(path)] { return local_fs::list_with_metadata(path); };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<void>> LocalProvider::create_dir(std::string path) {
  auto work = [path = std::move(path)]() -> Result<void> {
    if (has_nul_byte(path)) return std::unexpected(nul_in_path());
    return check(::mkdir(path.c_str(), 0777));
  };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<void>> LocalProvider::remove_file(std::string path) {
  auto work = [path = std::move(path)]() -> Result<void> {
    if (has_nul_byte(path)) return std::unexpected(nul_in_path());
    return check(::unlink(path.c_str()));
  };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<void>> LocalProvider::remove_dir(std::string path) {
  auto work = [path = std::move(path)]() -> Result<void> {
    if (has_nul_byte(path)) return std::unexpected(nul_in_path());
    return check(::rmdir(path.c_str()));
  };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<void>> LocalProvider::rename(std::string from, std::string to) {
  auto work = [from = std::move(from), to = std::move(to)]() -> Result<void> {
    if (has_nul_byte(from) || has_nul_byte(to)) return std::unexpected(nul_in_path());
    return check(::rename(from.c_str(), to.c_str()));
  };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<std::unique_ptr<ByteReader>>> LocalProvider::open_read(std::string path, std::uint64_t offset) {
  auto work = [path = std::move(path), offset]() -> Result<std::unique_ptr<ByteReader>> {
    auto fd = local_fs::open_regular_for_read(path);
    if (!fd) return std::unexpected(fd.error());
    const int raw = fd->get();
    auto reader = std::make_unique<LocalReader>(std::move(*fd));
    if (offset > 0 && ::lseek(raw, static_cast<off_t>(offset), SEEK_SET) < 0) return std::unexpected(last_error());
    return reader;
  };
  co_return co_await on_pool(std::move(work));
}

std::unique_ptr<ByteWriter> local_replacement_writer(file_replace::FileReplacement file) {
  return std::make_unique<LocalWriter>(std::move(file), true);
}

asio::awaitable<Result<std::unique_ptr<ByteWriter>>> LocalProvider::open_write(std::string path) {
  auto work = [path = std::move(path)]() -> Result<std::unique_ptr<ByteWriter>> {
    auto file = file_replace::FileReplacement::open(path);
    if (!file) return std::unexpected(std::move(file.error()));
    return std::make_unique<LocalWriter>(std::move(*file));
  };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<std::string>> LocalProvider::volume_id(std::string path) {
  // On the pool although it is one status call: a hung network mount must not stall an event-loop thread.
  auto work = [path]() -> Result<std::string> { return local_fs::volume_id(path); };
  auto r = co_await on_pool(std::move(work));
  if (!r) co_return std::string(path);
  co_return r;
}

asio::awaitable<Result<std::string>> LocalProvider::read_link(std::string path) {
  auto work = [path = std::move(path)]() -> Result<std::string> {
    if (has_nul_byte(path)) return std::unexpected(nul_in_path());
    std::string buf(256, '\0');
    for (;;) {
      ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
      if (n < 0) return std::unexpected(last_error());
      if (static_cast<std::size_t>(n) < buf.size()) {
        buf.resize(static_cast<std::size_t>(n));
        return buf;
      }
      buf.resize(buf.size() * 2);
    }
  };
  co_return co_await on_pool(std::move(work));
}

asio::awaitable<Result<void>> LocalProvider::symlink(std::string target, std::string link) {
  auto work = [target = std::move(target), link = std::move(link)]() -> Result<void> {
    if (has_nul_byte(target) || has_nul_byte(link)) return std::unexpected(nul_in_path());
    return check(::symlink(target.c_str(), link.c_str()));
  };
  co_return co_await on_pool(std::move(work));
}

}  // namespace corvane
