#pragma once
// Peers that never let go, to check that the Adapter bounds what a remote server can make it read, hold or wait for.
// Each listens on a free loopback port of the caller's network namespace, serves from threads of its own, and is
// stopped (every connection closed, every thread joined) by its destructor.
//
//   EndlessS3Peer  answers every ListObjectsV2 with a full page, IsTruncated true and a continuation token (a fresh
//                  one each time, the same one, or none); HeadBucket is answered 200.
//   SilentPeer     accepts TCP connections and never sends a byte; tells how many it holds open (a client that
//                  gives up and closes its socket is seen to go).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

class EndlessS3Peer {
 public:
  enum class Tokens { Fresh, Repeated, None };
  explicit EndlessS3Peer(Tokens tokens = Tokens::Fresh, std::size_t keys_per_page = 1000);
  ~EndlessS3Peer();
  EndlessS3Peer(const EndlessS3Peer&) = delete;
  EndlessS3Peer& operator=(const EndlessS3Peer&) = delete;

  std::uint16_t port() const { return port_; }
  // ListObjectsV2 pages sent so far.
  std::size_t pages() const { return pages_.load(); }

 private:
  void serve(int fd);

  const Tokens tokens_;
  const std::size_t keys_per_page_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> pages_{0};
  std::atomic<std::uint64_t> next_key_{0};
  std::mutex mutex_;
  std::vector<int> connections_;  // guarded by mutex_
  std::vector<std::thread> threads_;  // guarded by mutex_
  std::thread acceptor_;
};

class SilentPeer {
 public:
  SilentPeer();
  ~SilentPeer();
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }
  // Connections accepted and not yet closed by the client.
  std::size_t open_connections() const { return open_.load(); }

 private:
  int listener_ = -1;
  int wake_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<std::size_t> open_{0};
  std::thread thread_;
};

// The command of an SFTP subsystem (sshd's "Subsystem sftp ...") that never ends a folder listing: every READDIR
// the server would answer with EOF gets another thousand fresh names instead (kit/endless_sftp.py).
std::string endless_sftp_subsystem();

// The process's peak resident memory in bytes (VmHWM of /proc/<pid>/status); 0 when unreadable.
std::uint64_t process_peak_memory(int pid);
// How many threads and open descriptors the process has now.
std::size_t process_threads(int pid);
std::size_t process_descriptors(int pid);

}  // namespace corvane::testing
