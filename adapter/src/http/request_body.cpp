#include "http/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <chrono>

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

class ParserBody final : public RequestBody {
 public:
  ParserBody(ExchangeStream& stream, ExchangeStream::RequestParser<http::buffer_body>& parser)
      : stream_(stream), parser_(parser) {}

  asio::awaitable<Result<std::string>> read_some(std::size_t max) override {
    if (!continued_) {
      continued_ = true;
      // A client that asked to be told before it sends the body waits for this.
      if (beast::iequals(parser_.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, parser_.get().version()};
        auto [ec, n] = co_await stream_.write(go);
        if (ec) co_return std::unexpected(IoError::other(ec.message()));
      }
    }
    auto& buffer = stream_.buffer;
    // Only the bytes the parser stores are kept, so the buffer is not cleared first.
    std::string out;
    out.resize_and_overwrite(std::max<std::size_t>(max, 1), [](char*, std::size_t n) { return n; });
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    // The parser takes what the buffer holds; more is read from the connection in large pieces (Beast's own reads
    // stop at 64 KiB, each with its own timer and hand-off).
    while (body.size > 0 && !parser_.is_done()) {
      if (buffer.size() > 0) {
        boost::system::error_code ec;
        auto used = parser_.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec == http::error::need_buffer) break;
        if (ec && ec != http::error::need_more) co_return std::unexpected(IoError::other(ec.message()));
        if (!ec && used > 0) continue;
      }
      auto ec = co_await stream_.fill(kReadPiece, std::chrono::seconds(60));
      if (ec == asio::error::eof) {
        // The client stopped sending: the parser says what that means for the body (a partial message).
        parser_.put_eof(ec);
        if (ec) co_return std::unexpected(IoError::other(ec.message()));
        break;
      }
      if (ec) co_return std::unexpected(IoError::other(ec.message()));
    }
    // An idle keep-alive connection goes back to a small buffer (bytes of a next request stay in it).
    if (parser_.is_done()) buffer.shrink_to_fit();
    out.resize(out.size() - body.size);
    co_return out;
  }

 private:
  static constexpr std::size_t kReadPiece = 1 << 20;

  ExchangeStream& stream_;
  ExchangeStream::RequestParser<http::buffer_body>& parser_;
  bool continued_ = false;
};

}  // namespace

std::shared_ptr<RequestBody> make_request_body(ExchangeStream& stream,
                                               ExchangeStream::RequestParser<http::buffer_body>& parser) {
  return std::make_shared<ParserBody>(stream, parser);
}

}  // namespace corvane
