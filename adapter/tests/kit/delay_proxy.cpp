/*
 * Relays loopback TCP connections to a target port and holds each chunk for a fixed time before
 * passing it on. The constructor listens on a port the kernel picks and starts an acceptor thread.
 * Each accepted client gets its own connection to the target and four threads: a reader and a
 * writer for each direction, meeting at a Pipe queue. Readers stamp each chunk with its arrival
 * time plus the delay, and writers sleep until that time, so latency is added without capping
 * throughput. The destructor stops the acceptor first, then shuts every socket down so that
 * blocked reads return, joins the workers and closes the descriptors.
 */
#include "kit/delay_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::testing {

namespace delay_proxy_detail {

using Clock = std::chrono::steady_clock;

// The bytes from one read call, and the earliest time the writer may send them.
struct Chunk {
  Clock::time_point due;
  std::string bytes;
};

// One direction: a reader stamps what arrives, a writer sends it when its time has come.
struct Pipe {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Chunk> chunks;
  // Set by the reader once its source reports end of file or an error; the writer still drains
  // whatever is queued before it stops.
  bool ended = false;
};

// The delay is fixed and the clock is monotonic, so due times never decrease along the queue, and
// the writer sleeping on each chunk in order never holds one chunk behind a later one.
void read_side(int from, std::shared_ptr<Pipe> pipe, std::chrono::microseconds delay) {
  std::string buffer(256 * 1024, '\0');
  for (;;) {
    ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n <= 0) break;
    std::lock_guard lock(pipe->mutex);
    pipe->chunks.push_back({Clock::now() + delay, buffer.substr(0, static_cast<std::size_t>(n))});
    pipe->changed.notify_one();
  }
  std::lock_guard lock(pipe->mutex);
  pipe->ended = true;
  pipe->changed.notify_one();
}

void write_side(int to, std::shared_ptr<Pipe> pipe) {
  for (;;) {
    Chunk chunk;
    {
      std::unique_lock lock(pipe->mutex);
      pipe->changed.wait(lock, [&] { return !pipe->chunks.empty() || pipe->ended; });
      // The queue can only be empty here when the reader has ended, so this exits only after every
      // queued chunk has been sent.
      if (pipe->chunks.empty()) break;
      chunk = std::move(pipe->chunks.front());
      pipe->chunks.pop_front();
    }
    std::this_thread::sleep_until(chunk.due);
    std::size_t sent = 0;
    while (sent < chunk.bytes.size()) {
      // MSG_NOSIGNAL makes a peer that has closed return an error instead of raising SIGPIPE in
      // the test process.
      ssize_t n = ::send(to, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) {
        ::shutdown(to, SHUT_RDWR);
        return;
      }
      sent += static_cast<std::size_t>(n);
    }
  }
  ::shutdown(to, SHUT_WR);
}

// Returns -1 when the target refuses. TCP_NODELAY keeps Nagle's coalescing from adding its own
// wait on top of the chosen delay.
int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace delay_proxy_detail

using namespace delay_proxy_detail;

struct DelayProxy::State {
  int listener = -1;
  std::uint16_t port = 0;
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  std::mutex mutex;
  std::vector<int> sockets;
  std::vector<std::thread> workers;
};

// A zero port in the bind lets the kernel choose a free one, which getsockname then reads back
// into addr.
DelayProxy::DelayProxy(std::uint16_t target_port, std::chrono::microseconds delay) : state_(std::make_shared<State>()) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("delay proxy: cannot listen on the loopback");
  state_->listener = fd;
  state_->port = ntohs(addr.sin_port);
  // A raw pointer is enough here: the destructor joins this thread before state_ can go away.
  state_->acceptor = std::thread([state = state_.get(), target_port, delay] {
    for (;;) {
      pollfd p{state->listener, POLLIN, 0};
      // The 100 ms poll bound is how quickly the acceptor notices stopping; a poll error also ends
      // it.
      if (::poll(&p, 1, 100) < 0 || state->stopping) return;
      if (!(p.revents & POLLIN)) continue;
      int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      int one = 1;
      ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      int server = connect_loopback(target_port);
      if (server < 0) {
        ::close(client);
        continue;
      }
      auto up = std::make_shared<Pipe>();
      auto down = std::make_shared<Pipe>();
      std::lock_guard lock(state->mutex);
      state->sockets.push_back(client);
      state->sockets.push_back(server);
      state->workers.emplace_back(read_side, client, up, delay);
      state->workers.emplace_back(write_side, server, up);
      state->workers.emplace_back(read_side, server, down, delay);
      state->workers.emplace_back(write_side, client, down);
    }
  });
}

// Joining the acceptor first means no socket or worker can be added after the snapshot taken
// below. Descriptors are closed only after every worker has been joined, so no thread can be using
// one when it is closed.
DelayProxy::~DelayProxy() {
  state_->stopping = true;
  state_->acceptor.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(state_->mutex);
    for (int fd : state_->sockets) ::shutdown(fd, SHUT_RDWR);
    workers = std::move(state_->workers);
  }
  for (auto& t : workers) t.join();
  for (int fd : state_->sockets) ::close(fd);
  ::close(state_->listener);
}

std::uint16_t DelayProxy::port() const { return state_->port; }

}  // namespace corvane::testing
