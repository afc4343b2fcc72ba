/*
 * Finds a loopback port for a test server by drawing random numbers and keeping the first that a
 * fresh socket can bind, and checks whether a server is ready by trying a connection to it.
 */
#include "kit/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

namespace corvane::testing {

namespace {

// Binding on every interface succeeds only while no socket holds the port; the socket is closed
// again before returning, so the answer only says the port was free at that moment.
bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::uint16_t free_port() {
  // One generator per thread, seeded once, so threads never share its state.
  static thread_local std::mt19937 rng(std::random_device{}());
  // Both ends are included: any port from 20000 to 32000 can come out.
  std::uniform_int_distribution<int> pick(20000, 32000);
  // Loops until some port binds; nothing bounds the number of tries.
  for (;;) {
    auto port = static_cast<std::uint16_t>(pick(rng));
    if (bindable(port)) return port;
  }
}

bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace corvane::testing
