/*
 * Opens a TCP connection through a SOCKS5 proxy that needs no authentication. socks5_connect first
 * encodes the CONNECT request, then tries each resolved proxy address with a non-blocking socket,
 * sends the greeting, checks the chosen method, sends the request and reads the reply in two
 * steps. It reads 5 bytes to learn the reply's full length, then reads the rest. Every wait polls
 * an optional stop descriptor so a caller can abandon the attempt. The encoders and reply checkers
 * are separate functions, so they can be used without a socket.
 */
#include "volumes/remote/socks5.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "volumes/remote/remote_text.hpp"

namespace corvane::socks5 {

namespace {

constexpr std::uint8_t kSocksVersion = 5;
constexpr std::uint8_t kSocksNoAuthentication = 0;
constexpr std::uint8_t kSocksCommandConnect = 1;
constexpr std::uint8_t kSocksAddressIpv4 = 1;
constexpr std::uint8_t kSocksAddressDomain = 3;
constexpr std::uint8_t kSocksAddressIpv6 = 4;

IoError socks_other(std::string reason) { return IoError::other(std::move(reason)); }

// Waits until `fd` is ready for `events`, or `stop_fd` turns readable (interrupted).
Result<void> socks_wait_ready(int fd, short events, int stop_fd) {
  for (;;) {
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    // A negative stop_fd leaves only the socket in the poll set; the timeout of -1 means the wait
    // ends only on readiness, the stop descriptor or an error.
    int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError::from_errno(errno));
    }
    // The stop descriptor is checked first, so abandonment wins when both turn ready in the same
    // wake-up.
    if (stop_fd >= 0 && (fds[1].revents & POLLIN))
      return std::unexpected(IoError{ErrorKind::Interrupted, "the connect was abandoned"});
    // Any revents counts, including POLLERR and POLLHUP; the send, recv or getsockopt that follows
    // then reports the actual error.
    if (fds[0].revents) return {};
  }
}

Result<void> socks_send_all(int fd, std::string_view bytes, int stop_fd) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto ready = socks_wait_ready(fd, POLLOUT, stop_fd); !ready) return ready;
      continue;
    }
    return std::unexpected(IoError::from_errno(errno));
  }
  return {};
}

Result<std::string> socks_read_exact(int fd, std::size_t size, int stop_fd) {
  std::string out(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    ssize_t n = ::recv(fd, out.data() + have, size - have, 0);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    // End of stream before `size` bytes arrived: the proxy hung up mid-reply.
    if (n == 0) return std::unexpected(socks_other("the proxy closed the connection"));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto ready = socks_wait_ready(fd, POLLIN, stop_fd); !ready) return std::unexpected(ready.error());
      continue;
    }
    return std::unexpected(IoError::from_errno(errno));
  }
  return out;
}

Result<UniqueFd> socks_tcp_connect(const std::string& host, std::uint16_t port, int stop_fd) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
    // A host that does not resolve maps to NotFound; EAI_SYSTEM carries its cause in errno, and
    // other codes get getaddrinfo's own text.
    ErrorKind kind = (rc == EAI_NONAME || rc == EAI_NODATA) ? ErrorKind::NotFound : ErrorKind::Other;
    return std::unexpected(IoError{kind, rc == EAI_SYSTEM ? errno_text(errno) : ::gai_strerror(rc)});
  }
  IoError last{ErrorKind::NotFound, "no address found"};
  // Addresses are tried in resolver order; the first that connects is returned, and `last` keeps
  // the most recent failure to report if none does.
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol));
    if (fd.get() < 0) {
      last = IoError::from_errno(errno);
      continue;
    }
    if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = IoError::from_errno(errno);
        continue;
      }
      // A non-blocking connect reports EINPROGRESS; writability means the attempt finished, and
      // SO_ERROR then tells whether it succeeded.
      if (auto ready = socks_wait_ready(fd.get(), POLLOUT, stop_fd); !ready) {
        ::freeaddrinfo(found);
        return std::unexpected(ready.error());
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        last = IoError::from_errno(err);
        continue;
      }
    }
    ::freeaddrinfo(found);
    return fd;
  }
  ::freeaddrinfo(found);
  return std::unexpected(last);
}

}  // namespace

// Three bytes: version 5, one method offered, method 0 (no authentication).
std::string encode_greeting() { return std::string{char(kSocksVersion), char(1), char(kSocksNoAuthentication)}; }

Result<void> check_method_reply(std::string_view reply) {
  if (reply.size() != 2 || std::uint8_t(reply[0]) != kSocksVersion)
    return std::unexpected(socks_other("not a SOCKS5 proxy"));
  // Any choice other than 0, including 0xFF (no acceptable method), is reported as the proxy
  // requiring authentication.
  if (std::uint8_t(reply[1]) != kSocksNoAuthentication)
    return std::unexpected(socks_other("the proxy requires authentication"));
  return {};
}

// Layout: version, command, reserved 0, address type, address, port. "nas.local" on port 443 gives
// 05 01 00 03 09, the 9 name bytes, then 01 BB.
Result<std::string> encode_connect(std::string_view host, std::uint16_t port) {
  std::string out{char(kSocksVersion), char(kSocksCommandConnect), char(0)};
  // Copied so inet_pton gets a NUL-terminated string, which a string_view does not promise.
  std::string name(host);
  in_addr v4{};
  in6_addr v6{};
  // Literal IPv4 and IPv6 addresses go out as their raw network-order bytes; anything else is sent
  // as a name for the proxy to resolve.
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    out.push_back(char(kSocksAddressIpv4));
    out.append(reinterpret_cast<const char*>(&v4), sizeof v4);
  } else if (::inet_pton(AF_INET6, name.c_str(), &v6) == 1) {
    out.push_back(char(kSocksAddressIpv6));
    out.append(reinterpret_cast<const char*>(&v6), sizeof v6);
  } else {
    if (host.empty()) return std::unexpected(IoError{ErrorKind::InvalidInput, "empty host name"});
    // The name's length travels in a single byte, which caps it at 255.
    if (host.size() > 255)
      return std::unexpected(IoError{ErrorKind::InvalidInput, "host name longer than 255 bytes"});
    out.push_back(char(kSocksAddressDomain));
    out.push_back(char(host.size()));
    out.append(host);
  }
  out.push_back(char(port >> 8));
  out.push_back(char(port & 0xff));
  return out;
}

// `head` is the first 5 bytes: version, reply code, reserved byte, address type, and the first
// byte of the address, which for a domain is its length. Every reply is at least 10 bytes, so
// reading 5 first never reads past the reply.
Result<std::size_t> connect_reply_length(std::string_view head) {
  if (head.size() < 5 || std::uint8_t(head[0]) != kSocksVersion)
    return std::unexpected(socks_other("not a SOCKS5 reply"));
  switch (std::uint8_t(head[3])) {
    case kSocksAddressIpv4:
      return 4 + 4 + 2;
    case kSocksAddressIpv6:
      return 4 + 16 + 2;
    case kSocksAddressDomain:
      // Header 4, length byte 1, name, port 2: a 9-byte name gives 16.
      return 4 + 1 + std::size_t(std::uint8_t(head[4])) + 2;
    default:
      return std::unexpected(socks_other("not a SOCKS5 reply"));
  }
}

std::string reply_code_text(std::uint8_t code) {
  switch (code) {
    case 0:
      return "succeeded";
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return remote_text::format("unknown reply code {}", code);
  }
}

Result<void> check_connect_reply(std::string_view reply) {
  auto length = connect_reply_length(reply);
  if (!length) return std::unexpected(length.error());
  if (reply.size() != *length) return std::unexpected(socks_other("malformed SOCKS5 reply"));
  // The reply code is checked only after the length is verified; any non-zero code becomes the
  // proxy's failure text.
  if (std::uint8_t code = std::uint8_t(reply[1]); code != 0) return std::unexpected(socks_other(reply_code_text(code)));
  return {};
}

Result<UniqueFd> socks5_connect(const std::string& proxy_host, std::uint16_t proxy_port, const std::string& host,
                                std::uint16_t port, int stop_fd) {
  // Failures are prefixed with the proxy's host and port, except Interrupted, which keeps its own
  // message so a cancelled attempt reads as one.
  auto fail = [&](IoError error) {
    if (error.kind != ErrorKind::Interrupted)
      error.message = remote_text::format("SOCKS5 proxy {}:{}: {}", proxy_host, proxy_port, error.message);
    return std::unexpected(std::move(error));
  };
  // Refused before any connection is made: the request could never be sent.
  auto request = encode_connect(host, port);
  // The request is built before connecting, so an empty or over-long host name fails without
  // touching the network.
  if (!request) return fail(request.error());
  auto fd = socks_tcp_connect(proxy_host, proxy_port, stop_fd);
  if (!fd) return fail(fd.error());
  // Failures after the connection count as the proxy's refusal: kind other whatever the system said.
  auto exchange = [&]() -> Result<void> {
    if (auto sent = socks_send_all(fd->get(), encode_greeting(), stop_fd); !sent) return sent;
    auto method = socks_read_exact(fd->get(), 2, stop_fd);
    if (!method) return std::unexpected(method.error());
    if (auto ok = check_method_reply(*method); !ok) return ok;
    if (auto sent = socks_send_all(fd->get(), *request, stop_fd); !sent) return sent;
    auto head = socks_read_exact(fd->get(), 5, stop_fd);
    if (!head) return std::unexpected(head.error());
    auto length = connect_reply_length(*head);
    if (!length) return std::unexpected(length.error());
    // The remaining bytes of the reply are its computed length less the 5 already read; the check
    // then runs on the whole reply.
    auto rest = socks_read_exact(fd->get(), *length - 5, stop_fd);
    if (!rest) return std::unexpected(rest.error());
    return check_connect_reply(*head + *rest);
  };
  if (auto done = exchange(); !done) {
    IoError error = done.error();
    // Errors during the exchange are reported as kind Other, so a system error such as ECONNRESET
    // is not mistaken for a problem with the target host itself.
    if (error.kind != ErrorKind::Interrupted) error.kind = ErrorKind::Other;
    return fail(std::move(error));
  }
  return std::move(*fd);
}

}  // namespace corvane::socks5
