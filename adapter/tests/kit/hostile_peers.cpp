/*
 * Runs two loopback servers that keep a client busy, and reads a process's peak memory, thread
 * count and descriptor count from /proc. EndlessS3Peer's acceptor thread gives each connection a
 * serving thread of its own and records both under mutex_, so that the destructor can shut every
 * connection down and join every thread. SilentPeer runs one thread that polls an eventfd, the
 * listener and every held connection; the destructor's write to the eventfd ends that loop.
 */
#include "kit/hostile_peers.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvane::testing {

namespace {

// The address is zero-initialised, so bind asks for port 0 and the kernel picks a free one;
// getsockname reads the chosen port back into `port`.
int listen_loopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on the loopback");
  }
  port = ntohs(addr.sin_port);
  return fd;
}

// Loops because send may take fewer bytes than asked. MSG_NOSIGNAL turns a closed peer into an
// error return instead of SIGPIPE. Returns false on an error or a zero return.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

EndlessS3Peer::EndlessS3Peer(Tokens tokens, std::size_t keys_per_page)
    : tokens_(tokens), keys_per_page_(keys_per_page) {
  listener_ = listen_loopback(port_);
  acceptor_ = std::thread([this] {
    for (;;) {
      // accept fails once the destructor shuts the listener down; the loop ends only when
      // stopping_ is set, and other failures are retried.
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      std::lock_guard lock(mutex_);
      // A connection accepted after stopping_ was set is closed unserved, so no thread starts
      // during teardown.
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.push_back(fd);
      threads_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The order matters. stopping_ is set before the shutdown, so the acceptor's failing accept ends
// it. The acceptor is joined before connections are shut, so none is added afterwards. Shutdown
// wakes every serve thread blocked in recv. Descriptors are closed only after the threads using
// them are joined.
EndlessS3Peer::~EndlessS3Peer() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  ::close(listener_);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  for (int fd : connections_) ::close(fd);
}

// Buffers bytes until a blank line ends a request head and answers each head in turn, keeping
// leftover bytes for the next. HEAD gets an empty 200 and anything else gets a listing page. For
// example, with keys_per_page 2 and Fresh, one page holds keys 0 and 1 with token-0, and the next
// holds keys 2 and 3 with token-1.
void EndlessS3Peer::serve(int fd) {
  std::string in;
  char buffer[8192];
  while (!stopping_) {
    auto end = in.find("\r\n\r\n");
    if (end == std::string::npos) {
      auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      in.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    const std::string head = in.substr(0, end);
    in.erase(0, end + 4);
    if (head.starts_with("HEAD ")) {
      if (!send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")) return;
      continue;
    }
    std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                       "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Name>bkt</Name>"
                       "<Prefix></Prefix><KeyCount>" +
                       std::to_string(keys_per_page_) + "</KeyCount><MaxKeys>1000</MaxKeys><IsTruncated>true</IsTruncated>";
    for (std::size_t i = 0; i < keys_per_page_; ++i) {
      body += "<Contents><Key>endless-object-with-a-longish-name-";
      // next_key_ is shared by every connection, so key names never repeat across pages or
      // connections.
      body += std::to_string(next_key_++);
      body += "</Key><LastModified>2024-01-02T03:04:05.000Z</LastModified><ETag>&quot;0&quot;</ETag><Size>1</Size>"
              "<StorageClass>STANDARD</StorageClass></Contents>";
    }
    const auto page = pages_++;
    // With Tokens::None no token is sent, although IsTruncated still says true.
    if (tokens_ == Tokens::Fresh) body += "<NextContinuationToken>token-" + std::to_string(page) + "</NextContinuationToken>";
    if (tokens_ == Tokens::Repeated) body += "<NextContinuationToken>same-token</NextContinuationToken>";
    body += "</ListBucketResult>";
    std::string response = "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!send_all(fd, response)) return;
  }
}

SilentPeer::SilentPeer() {
  listener_ = listen_loopback(port_);
  wake_ = ::eventfd(0, EFD_CLOEXEC);
  thread_ = std::thread([this] {
    std::vector<int> held;
    for (;;) {
      // The poll set is rebuilt each round: index 0 is the eventfd, 1 is the listener, and indexes
      // from 2 follow `held` in order.
      std::vector<pollfd> fds{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
      for (int fd : held) fds.push_back({fd, POLLIN | POLLRDHUP, 0});
      // A failed poll, such as one interrupted by a signal, is simply retried.
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      // Any event on the eventfd ends the loop, and every held connection is then closed.
      if (fds[0].revents) break;
      std::vector<int> still;
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          still.push_back(fd);
          ++accepted_;
          ++open_;
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        // Whatever the client sends is read and dropped; its end (or an error) closes ours.
        if (fds[i].revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) {
          char buffer[4096];
          auto n = ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT);
          // The connection is closed on end of stream, on an error other than EAGAIN, or on any
          // hang-up or error flag even when data came with it. open_ falls and accepted_ does not.
          if (n == 0 || (n < 0 && errno != EAGAIN) || (fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            ::close(fds[i].fd);
            --open_;
            continue;
          }
        }
        still.push_back(fds[i].fd);
      }
      held.swap(still);
    }
    for (int fd : held) ::close(fd);
  });
}

SilentPeer::~SilentPeer() {
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  thread_.join();
  ::close(listener_);
  ::close(wake_);
}

std::string endless_sftp_subsystem() { return std::string("/usr/bin/python3 ") + CORVANE_KIT_DIR + "/endless_sftp.py"; }

// VmHWM is given in kB. For "VmHWM:    2048 kB", stoull skips the spaces and stops at the next
// one, giving 2048 × 1024 = 2097152. Returns 0 when the file is unreadable or the line is absent.
std::uint64_t process_peak_memory(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmHWM:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

namespace {
// An error opening or advancing the iterator stops the count, so a folder that can't be opened
// counts 0.
std::size_t count_entries(const std::string& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    ++n;
  return n;
}
}  // namespace

// Each thread has one entry under task and each open descriptor one under fd.
std::size_t process_threads(int pid) { return count_entries("/proc/" + std::to_string(pid) + "/task"); }
std::size_t process_descriptors(int pid) { return count_entries("/proc/" + std::to_string(pid) + "/fd"); }

}  // namespace corvane::testing
