// How many connections the listeners hold: limits that fit the descriptor limit, a full listener that makes room for a
// newcomer by cutting a connection that waits (never one that is busy), and silent connections cut at the head's
// time limit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "http/host_rule.hpp"
#include "http/http_listener.hpp"
#include "http/router.hpp"
#include "kit/http_client.hpp"
#include "kit/ports.hpp"

namespace corvane {
namespace http_listener_limits_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

TEST(ConnectionLimitsFor, StayBelowTheDescriptorLimitWithRoomForFiles) {
  struct Case {
    std::uint64_t open_files;
    std::size_t plain, tls_loopback, tls_lan, per_address;
  };
  for (const auto& c : std::vector<Case>{{1024, 384, 96, 256, 32},
                                         {4096, 1536, 384, 256, 32},
                                         {1u << 20, 4096, 4096, 256, 32},
                                         {512, 128, 32, 96, 12},
                                         {256, 8, 4, 4, 1},
                                         {64, 8, 4, 4, 1}}) {
    const auto l = connection_limits_for(c.open_files);
    EXPECT_EQ(l.plain.loopback, c.plain) << c.open_files;
    EXPECT_EQ(l.tls.loopback, c.tls_loopback) << c.open_files;
    EXPECT_EQ(l.tls.remote, c.tls_lan) << c.open_files;
    EXPECT_EQ(l.tls.per_remote_address, c.per_address) << c.open_files;
    EXPECT_EQ(l.plain.remote, 0u);
    if (c.open_files >= 512) {
      const auto held = l.plain.loopback + l.tls.loopback + l.tls.remote;
      EXPECT_LE(held + c.open_files / 4, c.open_files) << "no room left for files at " << c.open_files;
    }
  }
  EXPECT_GE(open_files_limit(), 64u);
}

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Closed by the server (end of stream or reset) within `limit`.
bool closed_within(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

bool still_open(int fd) {
  char byte;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) < 0 && errno == EAGAIN;
}

class Server {
 public:
  explicit Server(HttpServer::Options options) : port_(testing::free_port()) {
    options.hosts = HostRule::loopback(port_);
    auto routes = std::make_shared<RouteTable>();
    routes->add("/slow", "POST", healthz);
    server_ = std::make_shared<HttpServer>(io_.get_executor(), std::move(routes),
                                           std::make_shared<const CorsLayer>(std::vector<std::string>{}), nullptr,
                                           std::move(options));
    auto acceptor = HttpServer::bind(io_.get_executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    EXPECT_TRUE(acceptor);
    asio::co_spawn(io_, server_->serve(std::move(*acceptor)),
                   [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
    runner_ = std::thread([this] { io_.run(); });
  }
  ~Server() {
    server_->shutdown();
    done_.get_future().wait();
    runner_.join();
  }
  std::uint16_t port() const { return port_; }
  HttpServer& server() { return *server_; }

 private:
  asio::io_context io_{2};
  std::uint16_t port_;
  std::shared_ptr<HttpServer> server_;
  std::promise<void> done_;
  std::thread runner_;
};

template <class Condition>
bool eventually(std::chrono::milliseconds limit, Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ConnectionEviction, AFullListenerCutsTheOldestWaitingConnectionForANewcomer) {
  Server s(HttpServer::Options{.name = "plain", .limits = {.loopback = 4}});
  // One busy connection: its head is in, its body is awaited.
  int busy = connect_to(s.port());
  const std::string head = "POST /slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) +
                           "\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(::send(busy, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  ASSERT_TRUE(eventually(5s, [&] { return s.server().open_connections() == 1; }));
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_to(s.port()));
  ASSERT_TRUE(eventually(5s, [&] { return s.server().open_connections() == 4; }));
  // Full: a newcomer is answered, and the oldest silent one made room.
  testing::HttpCall call;
  call.target = "/nothing-here";
  EXPECT_EQ(testing::http(s.port(), call).status, 404);
  EXPECT_TRUE(closed_within(silent[0], 5s));
  EXPECT_TRUE(still_open(busy)) << "a busy connection was cut";
  // Many more newcomers than places: each is answered; the busy one is never the one cut.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(testing::http(s.port(), call).status, 404);
  EXPECT_TRUE(still_open(busy));
  for (int fd : silent) ::close(fd);
  ::close(busy);
}

TEST(ConnectionEviction, ASilentConnectionEndsAtTheHeadLimitNotTheIdleTime) {
  Server s(HttpServer::Options{.name = "plain", .idle_timeout = 600s, .header_timeout = 300ms});
  int silent = connect_to(s.port());
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(closed_within(silent, 20s));
  ::close(silent);
  // One that has made a request waits for its next one for the idle time.
  int kept = connect_to(s.port());
  const std::string request = "GET /x HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(s.port()) + "\r\n\r\n";
  ASSERT_EQ(::send(kept, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buf[512];
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
  std::this_thread::sleep_for(1s);  // three times the head's limit; the connection is meant to stay
  EXPECT_TRUE(still_open(kept));
  ::close(kept);
}

}  // namespace http_listener_limits_test
}  // namespace corvane
