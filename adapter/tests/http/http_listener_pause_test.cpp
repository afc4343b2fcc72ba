// A paused listener gives its port up (another process may bind it) while the server goes on, and takes it back when
// it resumes; a server stopped while paused still ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <future>
#include <thread>

#include "http/host_rule.hpp"
#include "http/http_listener.hpp"
#include "http/router.hpp"
#include "kit/http_client.hpp"
#include "kit/ports.hpp"

namespace corvane {
namespace http_listener_pause_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Whether this process can bind the loopback port itself, as the Adapter's next version would.
bool can_bind(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
  ::close(fd);
  return ok;
}

// An answer, not only a connection the kernel's backlog took: the accept loop is running.
int status_of_a_request(std::uint16_t port) {
  testing::HttpCall call;
  call.target = "/nothing-here";
  return testing::http(port, call).status;
}

TEST(HttpListenerPause, FreesThePortUntilResumedAndStopsWhilePaused) {
  asio::io_context io(2);
  const auto port = testing::free_port();
  auto server = std::make_shared<HttpServer>(io.get_executor(), std::make_shared<const RouteTable>(),
                                             std::make_shared<const CorsLayer>(std::vector<std::string>{}), nullptr,
                                             HttpServer::Options{.name = "plain", .hosts = HostRule::loopback(port)});
  auto acceptor = HttpServer::bind(io.get_executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port));
  ASSERT_TRUE(acceptor) << acceptor.error();
  std::promise<bool> served;
  asio::co_spawn(io, server->serve(std::move(*acceptor)),
                 [&served](std::exception_ptr e, std::expected<void, std::string> r) {
                   served.set_value(!e && r.has_value());
                 });
  std::thread runner([&io] { io.run(); });

  EXPECT_EQ(status_of_a_request(port), 404);
  EXPECT_FALSE(can_bind(port));
  asio::co_spawn(io, server->pause_listening(), asio::use_future).get();
  EXPECT_FALSE(testing::can_connect(port));
  EXPECT_TRUE(can_bind(port));

  auto resumed = asio::co_spawn(io, server->resume_listening(), asio::use_future).get();
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_EQ(status_of_a_request(port), 404);
  EXPECT_FALSE(can_bind(port));
  // A second pause and resume work the same way.
  asio::co_spawn(io, server->pause_listening(), asio::use_future).get();
  EXPECT_TRUE(can_bind(port));
  ASSERT_TRUE(asio::co_spawn(io, server->resume_listening(), asio::use_future).get());
  EXPECT_EQ(status_of_a_request(port), 404);

  asio::co_spawn(io, server->pause_listening(), asio::use_future).get();
  server->shutdown();
  auto ended = served.get_future();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(ended.get());
  runner.join();
}

}  // namespace http_listener_pause_test
}  // namespace corvane
