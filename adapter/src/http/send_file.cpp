#include "http/send_file.hpp"

#include <netinet/tcp.h>
#include <sys/sendfile.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <utility>

#include "async/blocking.hpp"
#include "http/page_cache.hpp"
#include "async/runtime.hpp"
#include "async/use_nothrow.hpp"

namespace corvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {


// One stretch of a file region into a non-blocking socket: what was sent, and 0, EAGAIN (the socket is full;
// nothing was sent) or the error that ended it.
std::pair<std::uint64_t, int> send_stretch(int out_fd, int in_fd, std::uint64_t offset, std::uint64_t length) {
  off_t off = static_cast<off_t>(offset);
  std::uint64_t sent = 0;
  while (sent < length) {
    ssize_t n = ::sendfile(out_fd, in_fd, &off, static_cast<std::size_t>(length - sent));
    if (n > 0) {
      sent += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return {sent, sent ? 0 : EIO};  // the file ended early
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return {sent, sent ? 0 : EAGAIN};
    return {sent, errno};
  }
  return {sent, 0};
}

}  // namespace

// A stretch at a time with a wait for the socket to drain in between. A stretch wholly in the page cache is sent
// right here, since the kernel then only hands the socket references to cached pages; any other stretch is a pool
// job, so a read from the disk never stalls an event-loop thread.
asio::awaitable<bool> send_file_region(boost::beast::tcp_stream& stream, FileRegion region) {
  constexpr std::uint64_t kStretch = 8u << 20;
  auto& socket = stream.socket();
  boost::system::error_code ec;
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  const int out_fd = socket.native_handle();
  // Corked, the socket sends only full segments while the body streams (connections are TCP_NODELAY for the
  // small answers); uncorking at the end sends the rest. A single download is about a tenth faster so.
  int cork = 1;
  ::setsockopt(out_fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  std::uint64_t offset = region.offset;
  std::uint64_t left = region.length;
  while (left > 0) {
    const std::uint64_t stretch = std::min(left, kStretch);
    stream.expires_after(std::chrono::seconds(60));
    std::pair<std::uint64_t, int> done;
    if (range_in_page_cache(region.fd, offset, stretch)) {
      done = send_stretch(out_fd, region.fd, offset, stretch);
    } else {
      auto work = [out_fd, in_fd = region.fd, offset, stretch] { return send_stretch(out_fd, in_fd, offset, stretch); };
      done = co_await run_blocking(blocking_pool(), std::move(work));
    }
    const auto [sent, err] = done;
    offset += sent;
    left -= sent;
    if (err == EAGAIN) {
      auto [wec] = co_await socket.async_wait(tcp::socket::wait_write, use_nothrow);
      if (wec) co_return false;
    } else if (err != 0) {
      co_return false;
    }
  }
  cork = 0;
  ::setsockopt(out_fd, IPPROTO_TCP, TCP_CORK, &cork, sizeof cork);
  co_return true;
}

}  // namespace corvane
