#pragma once
// Asynchronous clients for load tests: many WebSocket sessions and HTTP requests as coroutines on one
// io_context, instead of a thread per connection. Failures throw boost::system::system_error.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kit/http_client.hpp"

namespace corvane::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

class AsyncWsClient {
 public:
  explicit AsyncWsClient(boost::asio::any_io_executor executor);
  AsyncWsClient(const AsyncWsClient&) = delete;
  AsyncWsClient& operator=(const AsyncWsClient&) = delete;

  // Connects over plain TCP to the loopback and upgrades. A socket the caller opened beforehand (to set its
  // options) is used as it is.
  boost::asio::awaitable<void> connect(std::uint16_t port, std::string target, Headers headers);
  boost::asio::awaitable<void> send(std::string text);
  // The next text message.
  boost::asio::awaitable<std::string> recv();
  boost::asio::awaitable<void> close();

  boost::asio::ip::tcp::socket& socket() { return ws_.next_layer(); }

 private:
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

// One GET on a fresh connection to the loopback; the whole answer is read.
boost::asio::awaitable<HttpResult> async_http_get(std::uint16_t port, std::string target, Headers headers);

}  // namespace corvane::testing
