#include "volumes/remote/sftp_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "async/use_nothrow.hpp"
#include "base/panic.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string sftp_limit_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// The whole operation against its limit. When the limit comes first the operation is cancelled: its request in
// flight is abandoned (a handle it still brings is closed by the session).
template <class T>
asio::awaitable<Result<T>> sftp_within_limit(asio::awaitable<Result<T>> op, std::string label,
                                             std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(limit);
  auto first = co_await (std::move(op) || timer.async_wait(use_nothrow));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::unexpected(
      IoError{ErrorKind::TimedOut, "SFTP " + label + " timed out after " + sftp_limit_text(limit) + "s"});
}

// Closes the folder handle however the listing ends (an error, a cancelled wait), without waiting for the answer.
class SftpDirGuard {
 public:
  SftpDirGuard(std::shared_ptr<sftp::Session> session, std::string handle)
      : session_(std::move(session)), handle_(std::move(handle)) {}
  SftpDirGuard(const SftpDirGuard&) = delete;
  SftpDirGuard& operator=(const SftpDirGuard&) = delete;
  ~SftpDirGuard() {
    if (!handle_.empty()) session_->send_unanswered(sftp::encode_close(session_->next_id(), handle_));
  }
  std::string release() { return std::exchange(handle_, std::string()); }

 private:
  std::shared_ptr<sftp::Session> session_;
  std::string handle_;
};

IoError sftp_listing_too_large(const std::string& path, const std::string& limit) {
  return IoError::other("listing of " + path + " stopped: the SFTP server sent more than " + limit);
}

// Reads READDIR batches until the server's end, within `limits`: a server that never says EOF is cut off.
asio::awaitable<Result<std::vector<DirEntry>>> sftp_list_entries(std::shared_ptr<sftp::Session> session,
                                                                 std::string path, RemoteListLimits limits) {
  auto handle = co_await session->opendir(path);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  SftpDirGuard guard(session, *handle);
  std::vector<DirEntry> entries;
  std::uint64_t bytes = 0;
  for (std::size_t batches = 0;; ++batches) {
    if (batches >= limits.pages)
      co_return std::unexpected(sftp_listing_too_large(path, std::to_string(limits.pages) + " batches"));
    auto batch = co_await session->readdir(*handle);
    if (!batch) co_return std::unexpected(std::move(batch.error()));
    if (!*batch) break;
    for (sftp::NameEntry& entry : **batch) {
      // The entry as it came on the wire, near enough: its two strings, their lengths and the attributes.
      bytes += entry.filename.size() + entry.longname.size() + 40;
      // "." and ".." are not children; a name with a "/" or a NUL could never be one component.
      if (!is_safe_entry_name(entry.filename)) continue;
      entries.push_back(DirEntry::from(std::move(entry.filename), sftp_metadata(entry.attrs)));
    }
    if (bytes > limits.bytes)
      co_return std::unexpected(sftp_listing_too_large(path, std::to_string(limits.bytes >> 20) + " MiB"));
    if (entries.size() > limits.entries)
      co_return std::unexpected(sftp_listing_too_large(path, std::to_string(limits.entries) + " entries"));
  }
  auto closed = co_await session->close_handle(guard.release());
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return entries;
}

asio::awaitable<Result<std::vector<std::string>>> sftp_list_names(std::shared_ptr<sftp::Session> session,
                                                                  std::string path, RemoteListLimits limits) {
  auto entries = co_await sftp_list_entries(std::move(session), std::move(path), limits);
  if (!entries) co_return std::unexpected(std::move(entries.error()));
  std::vector<std::string> names;
  names.reserve(entries->size());
  for (DirEntry& entry : *entries) names.push_back(std::move(entry.name));
  co_return names;
}

asio::awaitable<Result<Metadata>> sftp_stat(std::shared_ptr<sftp::Session> session, std::string path) {
  auto attrs = co_await session->lstat(std::move(path));
  if (!attrs) co_return std::unexpected(std::move(attrs.error()));
  co_return sftp_metadata(*attrs);
}

asio::awaitable<Result<std::unique_ptr<ByteReader>>> sftp_open_read(std::shared_ptr<sftp::Session> session,
                                                                    std::string path, std::uint64_t offset) {
  auto file = co_await session->open(std::move(path), sftp::kOpenRead);
  if (!file) co_return std::unexpected(std::move(file.error()));
  if (offset != 0) (*file)->seek(offset);
  co_return std::make_unique<ClosingFile>(std::move(*file));
}

// A hidden name beside `path`: "." + its last component + `mark` + 16 hex digits.
std::string hidden_sibling(const std::string& path, const char* mark) {
  unsigned char random[8] = {};
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) panic("getrandom failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string suffix;
  for (unsigned char b : random) {
    suffix += kHex[b >> 4];
    suffix += kHex[b & 15];
  }
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return folder + "." + name + mark + suffix;
}

bool attrs_is_regular(const sftp::Attrs& attrs) {
  return attrs.permissions && (*attrs.permissions & sftp::kModeTypeMask) == 0100000;
}

// Below this much free space a write the server failed without a reason is put down to a full disk.
constexpr std::uint64_t kFullDiskMargin = std::uint64_t{1} << 20;

// A generic failure of writing to `path` explained by the free space of its file system where the server can tell.
asio::awaitable<IoError> explain_write_failure(std::shared_ptr<sftp::Session> session, std::string path,
                                               IoError error) {
  if (error.message != sftp::kGenericFailure || !session->extensions().statvfs) co_return error;
  std::string folder = parent_path(path);
  if (folder.empty()) folder = ".";
  auto space = co_await session->statvfs(std::move(folder));
  if (!space) co_return error;
  const std::uint64_t unit = std::max<std::uint64_t>(space->block_size, 1);
  if (space->blocks_avail < kFullDiskMargin / unit || space->blocks_free < kFullDiskMargin / unit)
    co_return IoError{ErrorKind::Other, errno_text(ENOSPC)};
  co_return error;
}

asio::awaitable<Result<std::unique_ptr<ByteWriter>>> sftp_open_write(std::shared_ptr<sftp::Session> session,
                                                                     std::string path) {
  std::string target = path;
  auto meta = co_await session->lstat(path);
  if (meta && sftp::attrs_is_symlink(*meta)) {
    // As locally: the file the link leads to gets the content and the link stays. A link that leads nowhere is
    // replaced by the file.
    if (auto resolved = co_await session->realpath(path)) {
      if (auto landed = co_await session->lstat(*resolved)) {
        target = std::move(*resolved);
        meta = std::move(landed);
      }
    }
  }
  const bool existing = meta && attrs_is_regular(*meta);
  if (meta && sftp::attrs_is_dir(*meta)) co_return std::unexpected(IoError::from_errno(EISDIR));
  if (meta && !existing && !sftp::attrs_is_symlink(*meta))
    co_return std::unexpected(IoError{ErrorKind::InvalidInput, "not a regular file"});
  if (existing) {
    // A file the server does not let us write is refused as it stands, whatever its folder allows.
    auto probe = co_await session->open(target, sftp::kOpenWrite);
    if (!probe) co_return std::unexpected(std::move(probe.error()));
    (void)co_await (*probe)->close();
  }
  sftp::Attrs attrs;
  if (existing && meta->permissions) attrs.permissions = *meta->permissions & 07777;
  std::string temporary = hidden_sibling(target, kSftpTemporaryMark);
  auto file = co_await session->open(temporary, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive, attrs);
  if (!file) {
    if (existing && sftp::is_permission_denied_text(file.error().message)) {
      // The folder takes no new names: written in place, as the local rule does.
      auto in_place =
          co_await session->open(target, sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
      if (!in_place) co_return std::unexpected(std::move(in_place.error()));
      co_return std::make_unique<ClosingFile>(std::move(*in_place));
    }
    co_return std::unexpected(std::move(file.error()));
  }
  auto writer = std::make_unique<ClosingFile>(std::move(*file), SftpReplacement{temporary, target});
  if (attrs.permissions) {
    // OPEN's mode went through the server's umask; the old file's mode is what the new one keeps. Where the server
    // refuses, the new file keeps the mode it got.
    sftp::Attrs mode;
    mode.permissions = attrs.permissions;
    (void)co_await session->fsetstat(writer->handle(), mode);
  }
  co_return std::unique_ptr<ByteWriter>(std::move(writer));
}

}  // namespace

Metadata sftp_metadata(const sftp::Attrs& attrs) {
  Metadata m;
  if (attrs.mtime) m.modified = std::to_string(*attrs.mtime);
  m.size = attrs.size.value_or(0);
  m.is_dir = sftp::attrs_is_dir(attrs);
  m.is_symlink = sftp::attrs_is_symlink(attrs);
  return m;
}

SftpProvider::SftpProvider(std::string endpoint_key, std::shared_ptr<sftp::Session> session,
                           std::shared_ptr<const void> keep_alive, SftpProviderOptions options)
    : key_(std::move(endpoint_key)),
      keep_alive_(std::move(keep_alive)),
      session_(std::move(session)),
      options_(options) {}

asio::awaitable<Result<Metadata>> SftpProvider::stat(std::string path) {
  co_return co_await sftp_within_limit(sftp_stat(session_, std::move(path)), "metadata", options_.operation_timeout);
}

asio::awaitable<Result<std::vector<std::string>>> SftpProvider::list(std::string path) {
  co_return co_await sftp_within_limit(sftp_list_names(session_, std::move(path), options_.list_limits), "read_dir",
                                       options_.operation_timeout);
}

asio::awaitable<Result<std::vector<DirEntry>>> SftpProvider::list_with_metadata(std::string path) {
  co_return co_await sftp_within_limit(sftp_list_entries(session_, std::move(path), options_.list_limits), "read_dir",
                                       options_.operation_timeout);
}

asio::awaitable<Result<void>> SftpProvider::create_dir(std::string path) {
  co_return co_await sftp_within_limit(session_->mkdir(std::move(path)), "mkdir", options_.operation_timeout);
}

asio::awaitable<Result<void>> SftpProvider::remove_file(std::string path) {
  co_return co_await sftp_within_limit(session_->remove(std::move(path)), "remove_file", options_.operation_timeout);
}

asio::awaitable<Result<void>> SftpProvider::remove_dir(std::string path) {
  co_return co_await sftp_within_limit(session_->rmdir(std::move(path)), "remove_dir", options_.operation_timeout);
}

asio::awaitable<Result<void>> SftpProvider::rename(std::string from, std::string to) {
  co_return co_await sftp_within_limit(session_->rename(std::move(from), std::move(to)), "rename",
                                       options_.operation_timeout);
}

asio::awaitable<Result<std::unique_ptr<ByteReader>>> SftpProvider::open_read(std::string path, std::uint64_t offset) {
  co_return co_await sftp_within_limit(sftp_open_read(session_, std::move(path), offset), "open (read)",
                                       options_.operation_timeout);
}

asio::awaitable<Result<std::unique_ptr<ByteWriter>>> SftpProvider::open_write(std::string path) {
  co_return co_await sftp_within_limit(sftp_open_write(session_, std::move(path)), "open (write)",
                                       options_.operation_timeout);
}

asio::awaitable<Result<std::string>> SftpProvider::volume_id(std::string) {
  co_return key_;
}

asio::awaitable<Result<std::string>> SftpProvider::read_link(std::string path) {
  co_return co_await sftp_within_limit(session_->readlink(std::move(path)), "read_link", options_.operation_timeout);
}

asio::awaitable<Result<void>> SftpProvider::symlink(std::string target, std::string link) {
  co_return co_await sftp_within_limit(session_->symlink(std::move(target), std::move(link)), "symlink",
                                       options_.operation_timeout);
}

asio::awaitable<Result<std::string>> SftpProvider::real_path(std::string path) {
  co_return co_await sftp_within_limit(session_->realpath(std::move(path)), "realpath", options_.operation_timeout);
}

asio::awaitable<Result<sftp::Attrs>> SftpProvider::attributes(std::string path) {
  co_return co_await sftp_within_limit(session_->lstat(std::move(path)), "metadata", options_.operation_timeout);
}

// --- ClosingFile ---

ClosingFile::ClosingFile(std::unique_ptr<sftp::File> file, std::optional<SftpReplacement> replacement)
    : file_(std::move(file)), replacement_(std::move(replacement)) {}

ClosingFile::~ClosingFile() {
  if (!file_) return;
  auto executor = file_->session()->executor();
  asio::co_spawn(executor, sftp_close_task(std::move(file_), std::move(replacement_)), asio::detached);
}

const std::string& ClosingFile::handle() {
  return file().handle();
}

sftp::File& ClosingFile::file() {
  if (!file_) panic("ClosingFile polled after being dropped/closed");
  return *file_;
}

asio::awaitable<Result<std::string>> ClosingFile::read_chunk(std::size_t max) {
  co_return co_await file().read(max);
}

asio::awaitable<Result<void>> ClosingFile::write(std::string data) {
  auto wrote = co_await file().write(std::move(data));
  if (wrote || !replacement_) co_return wrote;
  co_return std::unexpected(
      co_await explain_write_failure(file_->session(), replacement_->target, std::move(wrote.error())));
}

asio::awaitable<Result<void>> ClosingFile::flush() {
  co_return co_await file().flush();
}

asio::awaitable<Result<void>> ClosingFile::shutdown() {
  file();
  auto owned = std::move(file_);
  if (!replacement_) co_return co_await owned->close();
  SftpReplacement replacement = std::move(*replacement_);
  replacement_.reset();
  auto session = owned->session();
  // Every WRITE answered and the file synced before the rename: the new name never holds less than the content.
  Result<void> outcome = co_await owned->flush();
  auto closed = co_await owned->close();
  if (outcome) outcome = std::move(closed);
  if (outcome) outcome = co_await sftp_rename_over(session, replacement.temporary, replacement.target);
  if (outcome) co_return outcome;
  IoError error = co_await explain_write_failure(session, replacement.target, std::move(outcome.error()));
  // The old file is whole; only the temporary goes. A connection that is gone leaves it behind under its hidden name.
  (void)co_await session->remove(replacement.temporary);
  co_return std::unexpected(std::move(error));
}

asio::awaitable<void> sftp_close_task(std::unique_ptr<sftp::File> file, std::optional<SftpReplacement> replacement) {
  auto session = file->session();
  (void)co_await file->close();
  if (replacement) (void)co_await session->remove(replacement->temporary);
}

asio::awaitable<Result<void>> sftp_rename_over(std::shared_ptr<sftp::Session> session, std::string temporary,
                                               std::string target) {
  if (session->extensions().posix_rename) co_return co_await session->posix_rename(temporary, target);
  // Plain RENAME: fine when nothing is at the target; OpenSSH's server and others refuse an existing one.
  auto renamed = co_await session->rename(temporary, target);
  if (renamed) co_return renamed;
  if (!co_await session->lstat(target)) co_return renamed;
  const std::string aside = hidden_sibling(target, kSftpSetAsideMark);
  if (auto moved = co_await session->rename(target, aside); !moved) co_return moved;
  if (auto in = co_await session->rename(temporary, target); !in) {
    (void)co_await session->rename(aside, target);
    co_return in;
  }
  (void)co_await session->remove(aside);
  co_return Result<void>();
}

}  // namespace corvane
