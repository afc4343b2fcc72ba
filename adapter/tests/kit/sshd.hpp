#pragma once
// OpenSSH's sshd as a test peer: its own configuration, host key, client key and known-hosts line in a temporary
// folder, listening on a free loopback port of the caller's network namespace, stopped by the destructor. The
// tests run as root, so the login is root's, by key only. The server's sftp-server is the SFTP peer.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace corvane::testing {

struct SshServerOptions {
  // Lines added to the configuration (e.g. "ForceCommand sleep 1000", "Subsystem sftp /path/to/wrapper").
  std::vector<std::string> extra_config;
  bool sftp = true;  // the "sftp" subsystem, served by the system's sftp-server
};

class SshServer {
 public:
  explicit SshServer(SshServerOptions options = {});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  std::uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& dir() const { return dir_; }
  // The client key (OpenSSH format, no pass phrase) the server accepts, and its text.
  std::filesystem::path client_key() const { return dir_ / "client_key"; }
  std::string client_key_text() const;
  // "[127.0.0.1]:port ssh-ed25519 AAAA…": what a known-hosts file holds for this server.
  std::string known_hosts_line() const;
  std::string user() const { return "root"; }

  // The server gone at once, as in a crash: the listener and every connection it served (their sshd processes
  // and sftp-servers) killed with SIGKILL. The port stays free for `restart`.
  void kill_all();
  // A new listener with the same configuration, keys and port.
  void restart();

 private:
  void launch();

  std::filesystem::path dir_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace corvane::testing
