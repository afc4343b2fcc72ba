// GET /archive: a folder of any volume streamed as a ZIP while it is read. A writer task walks the folder and
// feeds ZIP records into a bounded pipe; the response body drains it, so the walk runs no faster than the client
// downloads and memory stays flat whatever the folder's size.

#include <sched.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "async/blocking.hpp"
#include "core/logging.hpp"
#include "transfers/file_routes.hpp"
#include "http/http_file.hpp"
#include "volumes/path_resolution.hpp"
#include "volumes/local/local_provider.hpp"
#include "async/runtime.hpp"
#include "base/utf8.hpp"
#include "http/access.hpp"
#include "transfers/parallel_zip.hpp"
#include "base/fd.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// Large enough that deflate rarely waits for the socket; the whole route's memory stays around a MiB.
constexpr std::size_t kPipeCapacity = 512 * 1024;
constexpr std::size_t kBodyChunk = 65536;
constexpr std::size_t kReadChunk = 1 << 20;
// Deflate input per job (several small files, or one block of a large one): large enough that a job's set-up and
// hand-over are lost in its compression time, small enough that every core gets some of a folder of a few MiB.
constexpr std::size_t kDeflateBlock = 256 * 1024;
// One reader job on the blocking pool reads at most this much before it gives the pool thread back.
constexpr std::size_t kReaderInput = 16 << 20;
// How many of the left-out names the warning spells out; the count covers the rest.
constexpr std::size_t kSkippedNamesShown = 5;
constexpr const char* kArchiveLog = "corvane_adapter::archive_serve";

// The archives' deflate threads, apart from the blocking pool: a folder's compression keeps every core busy, and
// on the blocking pool it would queue every other request's file access behind it. Never destroyed, as that pool.
asio::thread_pool& deflate_pool() {
  static asio::thread_pool* pool = new asio::thread_pool(usable_cores());
  return *pool;
}

ParallelZip::Limits deflate_limits() {
  // Two jobs per core: one being compressed while the next waits, so no core idles while the walk reads on.
  return ParallelZip::Limits{.block = kDeflateBlock, .window = 2 * usable_cores() + 2};
}

// Wakes the archive's writer when a deflate job is done. A wake with nobody waiting is kept for the next wait, so
// none is lost between looking at the jobs and going to sleep.
class DeflateSignal {
 public:
  void notify() {
    std::optional<std::move_only_function<void()>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        raised_ = true;
        return;
      }
      waiter.swap(waiter_);
    }
    (*waiter)();
  }

  asio::awaitable<void> wait() {
    auto initiate = [this](auto handler) {
      auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      std::move_only_function<void()> resume = [handler = std::move(handler), work = std::move(work)]() mutable {
        asio::post(work, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      };
      std::unique_lock lock(mutex_);
      if (raised_) {
        raised_ = false;
        lock.unlock();
        resume();
        return;
      }
      waiter_ = std::move(resume);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  }

 private:
  std::mutex mutex_;
  bool raised_ = false;
  std::optional<std::move_only_function<void()>> waiter_;
};

// One direction of an in-memory pipe holding at most kPipeCapacity unread bytes. The writer waits for room; the
// reader waits for bytes. Either side going away ends the other's wait.
class ArchivePipe : public std::enable_shared_from_this<ArchivePipe> {
 public:
  // False when the reader has gone.
  asio::awaitable<bool> push(std::string bytes) {
    while (!bytes.empty()) {
      co_await wait([this] { return reader_gone_ || buffered_ < kPipeCapacity; }, writer_wake_);
      std::lock_guard lock(mutex_);
      if (reader_gone_) co_return false;
      std::size_t n = std::min(bytes.size(), kPipeCapacity - buffered_);
      if (n == bytes.size()) {
        chunks_.push_back(std::move(bytes));
        bytes.clear();
      } else {
        chunks_.push_back(bytes.substr(0, n));
        bytes.erase(0, n);
      }
      buffered_ += n;
      wake(reader_wake_);
    }
    co_return true;
  }

  // The writer's end: a clean end, or a failure that the body reports as a broken transfer.
  void close(std::optional<IoError> failure) {
    std::lock_guard lock(mutex_);
    writer_done_ = true;
    failure_ = std::move(failure);
    wake(reader_wake_);
  }

  void reader_gone() {
    std::lock_guard lock(mutex_);
    reader_gone_ = true;
    chunks_.clear();
    front_taken_ = 0;
    buffered_ = 0;
    wake(writer_wake_);
  }

  asio::awaitable<Result<std::string>> pull(std::size_t max) {
    co_await wait([this] { return !chunks_.empty() || writer_done_; }, reader_wake_);
    std::lock_guard lock(mutex_);
    if (chunks_.empty()) {
      if (failure_) co_return std::unexpected(*failure_);
      co_return std::string();
    }
    std::string& front = chunks_.front();
    std::string out;
    if (front_taken_ == 0 && front.size() <= max) {
      out = std::move(front);
      chunks_.pop_front();
    } else {
      // A large chunk goes out in pieces; what was taken is skipped rather than erased each time.
      out = front.substr(front_taken_, max);
      front_taken_ += out.size();
      if (front_taken_ == front.size()) {
        chunks_.pop_front();
        front_taken_ = 0;
      }
    }
    buffered_ -= out.size();
    wake(writer_wake_);
    co_return out;
  }

 private:
  using Wake = std::move_only_function<void()>;

  template <class Ready>
  asio::awaitable<void> wait(Ready ready, std::optional<Wake>& slot) {
    auto initiate = [this, ready, &slot](auto handler) {
      auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
      Wake resume = [handler = std::move(handler), work = std::move(work)]() mutable {
        asio::post(work, [handler = std::move(handler)]() mutable { std::move(handler)(); });
      };
      std::unique_lock lock(mutex_);
      if (ready()) {
        lock.unlock();
        resume();
        return;
      }
      slot = std::move(resume);
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiate), asio::use_awaitable);
  }

  // Called with the mutex held; the resumption itself is posted, never run here.
  static void wake(std::optional<Wake>& slot) {
    if (!slot) return;
    auto w = std::move(*slot);
    slot.reset();
    w();
  }

  std::mutex mutex_;
  std::deque<std::string> chunks_;
  std::size_t front_taken_ = 0;  // bytes of chunks_.front() already pulled
  std::size_t buffered_ = 0;
  bool writer_done_ = false;
  bool reader_gone_ = false;
  std::optional<IoError> failure_;
  std::optional<Wake> reader_wake_;
  std::optional<Wake> writer_wake_;
};

class ArchiveBody final : public BodySource {
 public:
  explicit ArchiveBody(std::shared_ptr<ArchivePipe> pipe, std::weak_ptr<ParallelZip> zip = {})
      : pipe_(std::move(pipe)), zip_(std::move(zip)) {}
  ~ArchiveBody() override {
    pipe_->reader_gone();
    // The client is gone: the deflate jobs stop now rather than when the writer next looks at the pipe.
    if (auto zip = zip_.lock()) zip->cancel();
  }
  asio::awaitable<Result<std::string>> next() override { co_return co_await pipe_->pull(kBodyChunk); }

 private:
  std::shared_ptr<ArchivePipe> pipe_;
  std::weak_ptr<ParallelZip> zip_;
};

// Files and folders the walk could not read. Once the answer has begun there is no status left to report them
// with, so they are left out of the archive, which stays whole, and named in one warning at its end.
struct SkippedEntries {
  std::uint64_t count = 0;
  std::vector<std::string> first;  // the first kSkippedNamesShown archive names
  std::string first_error;

  void add(std::string name, const IoError& error) {
    if (count++ == 0) first_error = error.message;
    if (first.size() < kSkippedNamesShown) first.push_back(std::move(name));
  }
};

struct ArchiveJob {
  ProviderPtr provider;
  bool local = false;
  std::shared_ptr<ArchivePipe> pipe;
  std::shared_ptr<DeflateSignal> signal = std::make_shared<DeflateSignal>();
  // Producer calls come from the walk's coroutine or the reader job it waits for, never both at once; consumer calls
  // from the coroutine alone.
  std::shared_ptr<ParallelZip> zip;
  // Touched by one step at a time: the walk's coroutine, or the pool job it is waiting for.
  std::shared_ptr<SkippedEntries> skipped = std::make_shared<SkippedEntries>();
};

// Links to folders, FIFOs, sockets and devices can't be archived as files; they are left out and the walk goes
// on, instead of hanging on them or ending the archive there.
bool is_not_a_file(const IoError& e) {
  return e.message == kNotRegularFile || e.message == errno_text(EISDIR);
}

IoError archive_stopped() {
  return IoError::other("client went away");
}

// Sends what deflate has finished, in archive order. False when the archive is over: the client went away (the
// jobs are then dropped at once) or a job failed.
asio::awaitable<bool> send_ready(std::shared_ptr<ArchiveJob> job) {
  bool open = !job->zip->cancelled();
  while (open) {
    // About a pipe's worth at a time, so that the pipe takes each piece whole.
    std::string bytes = job->zip->take(kPipeCapacity);
    if (bytes.empty()) break;
    open = co_await job->pipe->push(std::move(bytes));
  }
  if (!open) job->zip->cancel();
  co_return open && !job->zip->cancelled();
}

// Waits until the deflate window has room for more input, sending what gets done meanwhile. This is where the walk
// slows down to the client's pace.
asio::awaitable<bool> make_room(std::shared_ptr<ArchiveJob> job) {
  bool open = co_await send_ready(job);
  while (open && !job->zip->has_room()) {
    co_await job->signal->wait();
    open = co_await send_ready(job);
  }
  co_return open;
}

// Sends everything given to the deflate jobs so far.
asio::awaitable<bool> drain(std::shared_ptr<ArchiveJob> job) {
  job->zip->flush();
  bool open = co_await send_ready(job);
  while (open && !job->zip->idle()) {
    co_await job->signal->wait();
    open = co_await send_ready(job);
  }
  co_return open;
}

enum class Added { ok, skipped };

asio::awaitable<Result<Added>> add_file(std::shared_ptr<ArchiveJob> job, std::string path, std::string name,
                                        bool is_symlink) {
  auto reader = co_await job->provider->open_read(path, 0);
  if (!reader) {
    if (is_symlink || is_not_a_file(reader.error())) co_return Added::skipped;
    job->skipped->add(std::move(name), reader.error());
    co_return Added::skipped;
  }
  const bool room = co_await make_room(job);
  if (!room) co_return std::unexpected(archive_stopped());
  job->zip->begin_entry(std::move(name));
  for (;;) {
    auto chunk = co_await (*reader)->read_chunk(kReadChunk);
    if (!chunk) {
      // What was read of the entry goes out before the failure ends the archive.
      co_await drain(job);
      co_return std::unexpected(std::move(chunk.error()));
    }
    if (chunk->empty()) break;
    const bool more_room = co_await make_room(job);
    if (!more_room) co_return std::unexpected(archive_stopped());
    job->zip->write(*chunk);
  }
  job->zip->end_entry();
  co_return Added::ok;
}

// Consecutive files of one folder on the local disk, opened and read in turn by a job on the blocking pool that
// hands block after block to the deflate threads until their window is full: a small file costs a share of one job
// instead of a round trip through the event loop per step (open, each read, the end), which is what bounded the
// route on folders of small files. The same files are taken or left out, in the same order, as through the
// provider, so the archive is the same. Files are read to their end whatever size they had when listed.
struct LocalFile {
  std::string path;
  std::string name;
  bool is_symlink = false;
};

class LocalRun {
 public:
  LocalRun(std::vector<LocalFile> files, std::shared_ptr<SkippedEntries> skipped)
      : files_(std::move(files)), skipped_(std::move(skipped)) {}
  LocalRun(const LocalRun&) = delete;
  LocalRun& operator=(const LocalRun&) = delete;

  bool done() const { return next_ == files_.size(); }

  // Blocking. Gives the archive's next files to `zip` while its window has room; on a read failure, what was read
  // before it is given too.
  std::optional<IoError> step(ParallelZip& zip) {
    std::size_t taken = 0;
    buffer_.resize(kDeflateBlock);
    std::optional<IoError> failure;
    while (!failure && next_ < files_.size() && taken < kReaderInput && zip.has_room()) {
      LocalFile& f = files_[next_];  // its name is taken only when the file is left out
      if (fd_.get() < 0) {
        auto fd = local_fs::open_regular_for_read(f.path);
        if (!fd) {
          if (!f.is_symlink && !is_not_a_file(fd.error())) skipped_->add(std::move(f.name), fd.error());
          ++next_;
          continue;
        }
        fd_ = std::move(*fd);
        zip.begin_entry(f.name);
      }
      // A whole block, or the rest of the file: a short block is known to be the entry's last, and ends its stream.
      std::size_t got = 0;
      bool end = false;
      while (got < buffer_.size()) {
        ssize_t n = ::read(fd_.get(), buffer_.data() + got, buffer_.size() - got);
        if (n < 0) {
          if (errno == EINTR) continue;
          failure = IoError::from_errno(errno);
          break;
        }
        if (n == 0) {
          end = true;
          break;
        }
        got += static_cast<std::size_t>(n);
      }
      taken += got;
      zip.write(std::string_view(buffer_.data(), got), end);
      if (end) {
        zip.end_entry();
        fd_.reset();
        ++next_;
      }
    }
    zip.flush();
    return failure;
  }

 private:
  std::vector<LocalFile> files_;
  std::shared_ptr<SkippedEntries> skipped_;
  std::size_t next_ = 0;
  UniqueFd fd_;  // the file whose entry is open
  std::string buffer_;
};

asio::awaitable<Result<void>> add_local_files(std::shared_ptr<ArchiveJob> job, std::vector<LocalFile> files) {
  auto run = std::make_shared<LocalRun>(std::move(files), job->skipped);
  while (!run->done()) {
    // The reader job comes back when the window is full; this coroutine, not a pool thread, then waits for room.
    const bool room = co_await make_room(job);
    if (!room) co_return std::unexpected(archive_stopped());
    auto work = [run, zip = job->zip] { return run->step(*zip); };
    auto failure = co_await run_blocking(blocking_pool(), std::move(work));
    if (failure) {
      co_await drain(job);
      co_return std::unexpected(std::move(*failure));
    }
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> add_dir(std::shared_ptr<ArchiveJob> job, std::string dir, std::string prefix);

// The folder's entries, already listed, in listing order.
asio::awaitable<Result<void>> add_listed(std::shared_ptr<ArchiveJob> job, std::string dir, std::string prefix,
                                         std::vector<DirEntry> entries) {
  std::vector<LocalFile> local_files;  // waiting to be archived, before whatever comes after them
  for (auto& e : entries) {
    // Entry names come from the volume; one that could climb out of the archive's folder never becomes a name.
    if (!is_safe_entry_name(e.name)) continue;
    std::string child = join_path(dir, e.name);
    std::string name = prefix.empty() ? utf8::lossy(e.name) : prefix + "/" + utf8::lossy(e.name);
    if (e.is_dir && !e.is_symlink) {
      if (!local_files.empty()) {
        auto r = co_await add_local_files(job, std::exchange(local_files, {}));
        if (!r) co_return r;
      }
      auto r = co_await add_dir(job, std::move(child), std::move(name));
      if (!r) co_return r;
      continue;
    }
    if (job->local) {
      local_files.push_back(LocalFile{std::move(child), std::move(name), e.is_symlink});
      continue;
    }
    auto r = co_await add_file(job, std::move(child), std::move(name), e.is_symlink);
    if (!r) co_return std::unexpected(std::move(r.error()));
  }
  if (!local_files.empty()) co_return co_await add_local_files(job, std::move(local_files));
  co_return Result<void>{};
}

asio::awaitable<Result<void>> add_dir(std::shared_ptr<ArchiveJob> job, std::string dir, std::string prefix) {
  auto entries = co_await job->provider->list_with_metadata(dir);
  if (!entries) {
    // A subfolder that can't be listed is left out with what is below it; the archive goes on.
    job->skipped->add(prefix + "/", entries.error());
    co_return Result<void>{};
  }
  co_return co_await add_listed(std::move(job), std::move(dir), std::move(prefix), std::move(*entries));
}

void warn_skipped(const SkippedEntries& skipped) {
  if (skipped.count == 0) return;
  std::string names;
  for (const auto& name : skipped.first) {
    if (!names.empty()) names += ", ";
    names += name;
  }
  LOG_WARN(kArchiveLog, "archive: left out what could not be read", log::field("count", skipped.count),
           log::field("names", names), log::field("error", skipped.first_error));
}

asio::awaitable<void> write_archive(std::shared_ptr<ArchiveJob> job, std::string dir, std::vector<DirEntry> top) {
  std::optional<IoError> failure;
  try {
    auto walked = co_await add_listed(job, std::move(dir), "", std::move(top));
    if (walked) {
      job->zip->finish();
      const bool sent = co_await drain(job);
      if (!sent || !job->zip->finished()) failure = archive_stopped();
    } else {
      failure = std::move(walked.error());
    }
  } catch (const std::exception& e) {
    failure = IoError::other(e.what());
  }
  // Nothing of the archive is computed any more once it has ended, however it ended.
  job->zip->cancel();
  warn_skipped(*job->skipped);
  // A failure after the answer began (the client gone, a file failing in the middle of its data) can only be shown
  // as a broken download: no central directory, and the body ends without its last chunk.
  job->pipe->close(std::move(failure));
}

std::string archive_name(std::string_view path) {
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return last.empty() ? "archive" : std::string(last);
}

}  // namespace

asio::awaitable<HttpResponse> serve_archive(FileRouteContext state, HttpRequest req) {
  if (!origin_allowed(req.header("Origin"), state.access->allowed_origins)) co_return empty_response(403);
  if (!request_authorized(state.access->pairing, req.query())) co_return empty_response(401);
  auto path = query_param(req.query(), "path");
  if (!path) co_return text_response(400, "missing `path` query parameter");
  if (auto refused = refuse_path_text(*path)) co_return std::move(*refused);
  if (is_webdav_or_smb_path(*path))
    co_return text_response(501, "Archiving from WebDAV/SMB isn't implemented in this build yet");
  auto resolved = co_await resolve_provider(state.volumes, *path);
  if (!resolved) co_return text_response(502, "failed to connect: " + resolved.error().message);
  auto meta = co_await resolved->provider->stat(resolved->relative_path);
  if (!meta) co_return text_response(404, meta.error().message);
  if (!meta->is_dir) co_return text_response(400, "not a folder");
  // The folder itself is listed before anything is sent, so that one that can't be read gets a status of its own
  // rather than a 200 with nothing behind it.
  auto top = co_await resolved->provider->list_with_metadata(resolved->relative_path);
  if (!top) {
    const int status = top.error().kind == ErrorKind::PermissionDenied ? 403
                       : top.error().kind == ErrorKind::NotFound       ? 404
                                                                       : 500;
    co_return text_response(status, top.error().message);
  }

  HttpResponse r;
  r.status = 200;
  r.set_header("Content-Type", "application/zip");
  r.set_header("Content-Disposition", content_disposition_attachment(utf8::lossy(archive_name(*path)) + ".zip"));
  if (req.method == "HEAD") {
    // The same framing as the GET's (chunked, its length unknown until the walk ends) and nothing walked: a body
    // source that is never read, over a pipe whose writer has already finished.
    auto pipe = std::make_shared<ArchivePipe>();
    pipe->close(std::nullopt);
    r.stream = std::make_shared<ArchiveBody>(std::move(pipe));
    co_return r;
  }

  auto job = std::make_shared<ArchiveJob>();
  job->provider = resolved->provider;
  job->local = job->provider->is_local();
  job->pipe = std::make_shared<ArchivePipe>();
  auto post = [](ParallelZip::Job work) { asio::post(deflate_pool(), std::move(work)); };
  auto ready = [signal = job->signal] { signal->notify(); };
  job->zip = std::make_shared<ParallelZip>(std::move(post), std::move(ready), deflate_limits());
  r.stream = std::make_shared<ArchiveBody>(job->pipe, job->zip);
  asio::co_spawn(co_await asio::this_coro::executor, write_archive(job, resolved->relative_path, std::move(*top)),
                 asio::detached);
  co_return r;
}

}  // namespace corvane
