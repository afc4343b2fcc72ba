#include "volumes/remote/sftp_provider.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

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

asio::awaitable<Result<std::unique_ptr<ByteWriter>>> sftp_open_write(std::shared_ptr<sftp::Session> session,
                                                                     std::string path) {
  auto file = co_await session->open(std::move(path), sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenTruncate);
  if (!file) co_return std::unexpected(std::move(file.error()));
  co_return std::make_unique<ClosingFile>(std::move(*file));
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

// --- ClosingFile ---

ClosingFile::ClosingFile(std::unique_ptr<sftp::File> file) : file_(std::move(file)) {}

ClosingFile::~ClosingFile() {
  if (!file_) return;
  auto executor = file_->session()->executor();
  asio::co_spawn(executor, sftp_close_task(std::move(file_)), asio::detached);
}

sftp::File& ClosingFile::file() {
  if (!file_) panic("ClosingFile polled after being dropped/closed");
  return *file_;
}

asio::awaitable<Result<std::string>> ClosingFile::read_chunk(std::size_t max) {
  co_return co_await file().read(max);
}

asio::awaitable<Result<void>> ClosingFile::write(std::string data) {
  co_return co_await file().write(std::move(data));
}

asio::awaitable<Result<void>> ClosingFile::flush() {
  co_return co_await file().flush();
}

asio::awaitable<Result<void>> ClosingFile::shutdown() {
  file();
  auto owned = std::move(file_);
  co_return co_await owned->close();
}

asio::awaitable<void> sftp_close_task(std::unique_ptr<sftp::File> file) {
  (void)co_await file->close();
}

}  // namespace corvane
