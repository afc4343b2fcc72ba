#pragma once
// The byte stream an SFTP session runs over: the "sftp" subsystem channel of an SSH connection in the service, a
// pipe to a local sftp-server in tests. The session frames packets on top; the transport only moves bytes.

#include <functional>
#include <string>
#include <string_view>

namespace corvane::sftp {

class Transport {
 public:
  virtual ~Transport() = default;

  struct Handlers {
    // Bytes from the server, in order, one call at a time, from the transport's own thread: must not block.
    std::function<void(std::string_view bytes)> on_data;
    // Once, after the last on_data: the stream has ended. The reason is the SSH client's text (or the pipe's).
    std::function<void(std::string reason)> on_closed;
  };

  // Begins delivery. Called once, before any send.
  virtual void start(Handlers handlers) = 0;
  // Queues bytes for the server without waiting; thread-safe. Bytes sent after the stream ended are dropped. The
  // session bounds what it has in flight, so the queue stays bounded too.
  virtual void send(std::string bytes) = 0;
  // Ends the stream; on_closed follows (once).
  virtual void close() = 0;
  // False once the stream has ended.
  virtual bool is_open() const = 0;
};

}  // namespace corvane::sftp
