#pragma once
// One SFTP version 3 session over a byte stream (sftp_transport.hpp): requests multiplexed by id, each with its own
// reply deadline, and files read and written with several requests in flight.
//
// Concurrency contract:
// - The transport delivers bytes on its own thread. There the bytes are only cut into packets; everything else
//   (the table of pending requests, the deadlines) lives on one strand of the session, and a reply resumes its
//   awaiting coroutine by a post to that coroutine's own executor. No user code runs on the transport's thread.
// - A request waits at most `SessionOptions::request_timeout` for its reply, then fails with "Timeout" and is
//   forgotten: a late reply is dropped, except a late HANDLE for an abandoned OPEN or OPENDIR, which is closed at
//   once so the server keeps no handle nobody knows. A request whose awaiting coroutine is cancelled is abandoned
//   the same way.
// - Once the stream has ended, every pending and every new request fails with "session closed".
// - Failed statuses read as `status_text` words them ("No such file or directory", "No space left on device").
//
// A `File` is used by one caller at a time; any number of calls on the `Session` may run at once.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "volumes/remote/sftp_transport.hpp"
#include "volumes/remote/sftp_wire.hpp"

namespace corvane::sftp {

struct SessionOptions {
  // How long each request waits for its reply.
  std::chrono::milliseconds request_timeout{10000};
  // Reads and writes a file keeps in flight at most. With the largest requests (256 KiB) 16 of them keep a link
  // of a few hundred Mbit/s busy across 100 ms of latency while an open file holds at most 4 MiB.
  std::size_t pipeline_depth = 16;
};

// What the server announced in VERSION, by exact name and version text.
struct Extensions {
  bool hardlink = false;  // hardlink@openssh.com "1"
  bool fsync = false;     // fsync@openssh.com "1"
  bool statvfs = false;   // statvfs@openssh.com "2"
  bool limits = false;    // limits@openssh.com "1"
  bool posix_rename = false;  // posix-rename@openssh.com "1"
};

class Session;

// An open file: a handle on the server and the client's position. Reads keep a window of READs ahead of the
// caller; writes keep a window of WRITEs in flight and report a failed one at the next write, flush or close.
// Destroying a File that was not closed sends a CLOSE without waiting for its answer.
class File {
 public:
  File(std::shared_ptr<Session> session, std::string handle);
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& handle() const { return handle_; }
  const std::shared_ptr<Session>& session() const { return session_; }
  std::uint64_t position() const { return position_; }
  // A local position, no request: the next read or write starts there.
  void seek(std::uint64_t offset);

  // Up to `max` bytes (max > 0) at the position; empty at the end of the file.
  boost::asio::awaitable<Result<std::string>> read(std::size_t max);
  // All of `data` at the position, in WRITEs of at most the write size.
  boost::asio::awaitable<Result<void>> write(std::string data);
  // Waits for every WRITE in flight; then fsync@openssh.com when the server announced it.
  boost::asio::awaitable<Result<void>> flush();
  // Waits for every WRITE in flight, then CLOSE. The first failure wins.
  boost::asio::awaitable<Result<void>> close();

 private:
  struct InFlight;
  void drop_read_ahead();
  boost::asio::awaitable<Result<void>> drain_writes();

  std::shared_ptr<Session> session_;
  std::string handle_;
  std::uint64_t position_ = 0;
  bool closed_ = false;
  // Read side: the requests ahead of the position, in offset order, and what was received beyond what the caller
  // took.
  std::deque<std::shared_ptr<InFlight>> reads_;
  std::uint64_t next_read_offset_ = 0;
  std::size_t read_window_ = 1;
  bool read_eof_ = false;
  std::string read_spare_;
  std::size_t read_spare_at_ = 0;
  // Write side.
  std::deque<std::shared_ptr<InFlight>> writes_;
  std::optional<IoError> write_failure_;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // Sends INIT, reads VERSION, and when limits@openssh.com "1" is announced asks for the server's limits. The
  // session's deadlines run on the caller's executor.
  static boost::asio::awaitable<Result<std::shared_ptr<Session>>> start(std::shared_ptr<Transport> transport,
                                                                        SessionOptions options = {});
  ~Session();

  bool is_open() const;
  // Where the session's deadlines run; close tasks of dropped files go there too.
  boost::asio::any_io_executor executor() const;
  std::uint32_t version() const { return version_; }
  const ExtensionList& extension_list() const { return extension_list_; }
  const Extensions& extensions() const { return extensions_; }
  const std::optional<Limits>& limits() const { return limits_; }
  const SessionOptions& options() const { return options_; }
  // Bytes a READ asks for: the server's read length when announced, else 262,135.
  std::uint32_t read_size() const;
  // Bytes a WRITE on `handle_length`-byte handle carries: the server's write length when announced, else
  // 262,144 - 21 - handle_length.
  std::uint32_t write_size(std::size_t handle_length) const;
  // Ends the stream; pending requests fail with "session closed".
  void close();

  boost::asio::awaitable<Result<Attrs>> lstat(std::string path);
  boost::asio::awaitable<Result<Attrs>> fstat(std::string handle);
  boost::asio::awaitable<Result<std::unique_ptr<File>>> open(std::string path, std::uint32_t pflags,
                                                             Attrs attrs = {});
  boost::asio::awaitable<Result<std::string>> opendir(std::string path);
  // One READDIR: the next entries, or none at the end of the folder.
  boost::asio::awaitable<Result<std::optional<std::vector<NameEntry>>>> readdir(std::string handle);
  boost::asio::awaitable<Result<void>> close_handle(std::string handle);
  boost::asio::awaitable<Result<void>> remove(std::string path);
  boost::asio::awaitable<Result<void>> mkdir(std::string path);
  boost::asio::awaitable<Result<void>> rmdir(std::string path);
  boost::asio::awaitable<Result<void>> rename(std::string from, std::string to);
  boost::asio::awaitable<Result<std::string>> readlink(std::string path);
  boost::asio::awaitable<Result<void>> symlink(std::string target, std::string link);
  // fsync@openssh.com; completes at once when the server did not announce it.
  boost::asio::awaitable<Result<void>> fsync(std::string handle);
  // STAT: follows a link at the end of the path.
  boost::asio::awaitable<Result<Attrs>> stat(std::string path);
  // REALPATH: the server's absolute form of the path, links resolved, the first name of the reply.
  boost::asio::awaitable<Result<std::string>> realpath(std::string path);
  boost::asio::awaitable<Result<void>> fsetstat(std::string handle, Attrs attrs);
  // posix-rename@openssh.com: an existing target is replaced in one step. Unsupported (kind Unsupported) when the
  // server did not announce it.
  boost::asio::awaitable<Result<void>> posix_rename(std::string from, std::string to);
  // statvfs@openssh.com of the file system holding `path`; Unsupported when the server did not announce it.
  boost::asio::awaitable<Result<Statvfs>> statvfs(std::string path);

  // One request in flight, for callers that send before they wait (the pipelined file paths).
  class Call;
  std::shared_ptr<Call> send_request(std::uint32_t id, std::string packet, bool opens_handle = false);
  boost::asio::awaitable<Result<Reply>> await_reply(std::shared_ptr<Call> call);
  std::uint32_t next_id();
  // Sends a packet whose answer nobody waits for (a CLOSE of a handle no one holds), after every request sent
  // before it.
  void send_unanswered(std::string packet);

  struct Core;  // the state the strand owns

 private:
  Session(std::shared_ptr<Transport> transport, SessionOptions options, boost::asio::any_io_executor executor);
  boost::asio::awaitable<Result<Reply>> request(std::string packet, std::uint32_t id, bool opens_handle = false);

  std::shared_ptr<Transport> transport_;
  SessionOptions options_;
  std::shared_ptr<Core> core_;
  std::uint32_t version_ = 0;
  ExtensionList extension_list_;
  Extensions extensions_;
  std::optional<Limits> limits_;
};

}  // namespace corvane::sftp
