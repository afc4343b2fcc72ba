#pragma once
// The Provider of a registered SFTP volume: every operation is one SFTP request (a listing is OPENDIR, READDIR
// until the end, CLOSE) through the pooled connection's session, under a time limit for the whole operation on top
// of the session's limit for each request. Paths go to the server unchanged. Every server-side failure has kind
// Other and the session's text ("No such file: ...", "Timeout", "session closed"); only the operation's own limit
// gives kind TimedOut, "SFTP {label} timed out after {n}s".

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "volumes/provider.hpp"
#include "volumes/remote/remote_limits.hpp"
#include "volumes/remote/sftp_session.hpp"

namespace corvane {

struct SftpProviderOptions {
  std::chrono::milliseconds operation_timeout{15000};
  // What one folder's listing may take; tests make it small.
  RemoteListLimits list_limits = kRemoteListLimits;
};

// The SFTP attributes as a status: no device; the modification time as decimal seconds when the reply has one;
// size 0 when it has none; folder and link by the mode's file-type field.
Metadata sftp_metadata(const sftp::Attrs& attrs);

class SftpProvider final : public Provider {
 public:
  // `keep_alive` holds what the session runs over (the pooled SSH connection); it may be null.
  SftpProvider(std::string endpoint_key, std::shared_ptr<sftp::Session> session, std::shared_ptr<const void> keep_alive,
               SftpProviderOptions options = {});

  boost::asio::awaitable<Result<Metadata>> stat(std::string path) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string path) override;
  // In the server's order, without "." and "..".
  boost::asio::awaitable<Result<std::vector<DirEntry>>> list_with_metadata(std::string path) override;
  boost::asio::awaitable<Result<void>> create_dir(std::string path) override;
  boost::asio::awaitable<Result<void>> remove_file(std::string path) override;
  boost::asio::awaitable<Result<void>> remove_dir(std::string path) override;
  boost::asio::awaitable<Result<void>> rename(std::string from, std::string to) override;
  boost::asio::awaitable<Result<std::unique_ptr<ByteReader>>> open_read(std::string path,
                                                                        std::uint64_t offset) override;
  boost::asio::awaitable<Result<std::unique_ptr<ByteWriter>>> open_write(std::string path) override;
  // The endpoint key, whatever the path: a rename between two paths of one endpoint is a server rename.
  boost::asio::awaitable<Result<std::string>> volume_id(std::string path) override;
  boost::asio::awaitable<Result<std::string>> read_link(std::string path) override;
  // The link at `link` pointing to `target`.
  boost::asio::awaitable<Result<void>> symlink(std::string target, std::string link) override;
  bool is_local() const override { return false; }

  const std::string& endpoint_key() const { return key_; }
  // The server's absolute form of the path with its links resolved (REALPATH).
  boost::asio::awaitable<Result<std::string>> real_path(std::string path);
  // The attributes of the path itself (LSTAT), as the server sends them.
  boost::asio::awaitable<Result<sftp::Attrs>> attributes(std::string path);

 private:
  std::string key_;
  // Declared before the session so that it goes after it: the session closes its channel while the connection that
  // carries it still stands.
  std::shared_ptr<const void> keep_alive_;
  std::shared_ptr<sftp::Session> session_;
  SftpProviderOptions options_;
};

// Where a writer's content waits until it is complete, and the name it then takes.
struct SftpReplacement {
  std::string temporary;
  std::string target;
};

// The part of a temporary's name after the destination's own name, as on local disks, and of an old file set
// aside by the rename without posix-rename.
inline constexpr const char* kSftpTemporaryMark = ".corvane-tmp-";
inline constexpr const char* kSftpSetAsideMark = ".corvane-old-";

// What open_read and open_write hand out: the open file, closed on the server by `shutdown`, or when dropped before
// that by `sftp_close_task` on the session's executor (its result is ignored). A writer with a replacement commits
// it in `shutdown` (sync, close, rename over the target); dropped before that, its temporary is removed. Using it
// after its file was taken is a fault: "ClosingFile polled after being dropped/closed".
class ClosingFile final : public ByteReader, public ByteWriter {
 public:
  explicit ClosingFile(std::unique_ptr<sftp::File> file, std::optional<SftpReplacement> replacement = std::nullopt);
  ClosingFile(const ClosingFile&) = delete;
  ClosingFile& operator=(const ClosingFile&) = delete;
  ~ClosingFile() override;

  boost::asio::awaitable<Result<std::string>> read_chunk(std::size_t max) override;
  boost::asio::awaitable<Result<void>> write(std::string data) override;
  boost::asio::awaitable<Result<void>> flush();
  boost::asio::awaitable<Result<void>> shutdown() override;
  // The open file's handle on the server.
  const std::string& handle();

 private:
  sftp::File& file();
  std::unique_ptr<sftp::File> file_;
  std::optional<SftpReplacement> replacement_;
};

// Closes a file nobody shut down, and removes its temporary when it had one; spawned by ClosingFile's destructor.
boost::asio::awaitable<void> sftp_close_task(std::unique_ptr<sftp::File> file,
                                             std::optional<SftpReplacement> replacement = std::nullopt);

// Renames the complete `temporary` over `target` by the rule above.
boost::asio::awaitable<Result<void>> sftp_rename_over(std::shared_ptr<sftp::Session> session, std::string temporary,
                                                      std::string target);

}  // namespace corvane
