#include "http/request_body.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <limits>

#include "http/chunked_framing.hpp"

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// How long a body may keep the Adapter waiting for its next bytes.
constexpr std::chrono::seconds kBodyReadLimit{60};

class ParserBody final : public RequestBody, public RawRequestBody {
 public:
  ParserBody(ExchangeStream& stream, ExchangeStream::RequestParser<http::buffer_body>& parser, BodyReads reads)
      : stream_(stream), parser_(parser), reads_(reads) {}

  asio::awaitable<Result<std::string>> read_some(std::size_t max) override {
    auto started = co_await begin();
    if (!started) co_return std::unexpected(std::move(started.error()));
    // Only the bytes the parser stores are kept, so the buffer is not cleared first.
    std::string out;
    out.resize_and_overwrite(std::max<std::size_t>(max, 1), [](char*, std::size_t n) { return n; });
    Result<std::size_t> got;
    if (remaining_)
      got = co_await read_direct(out);
    else
      got = co_await read_parsed(out);
    if (!got) co_return std::unexpected(std::move(got.error()));
    out.resize(*got);
    co_return out;
  }

  bool complete() const override {
    if (raw_chunked_) return chunked_ended_;
    return remaining_ ? *remaining_ == 0 : parser_.is_done();
  }

  RawRequestBody* raw() override {
    if (continued_ || reads_ != BodyReads::direct || parser_.is_done() || stream_.raw_descriptor() < 0) return nullptr;
    if (!parser_.chunked() && !parser_.content_length_remaining()) return nullptr;
    return this;
  }

  asio::awaitable<Result<std::string>> start() override {
    // Chosen before begin(), which takes a stated length over from the parser.
    raw_chunked_ = parser_.chunked();
    auto started = co_await begin();
    if (!started) co_return std::unexpected(std::move(started.error()));
    auto& buffer = stream_.buffer;
    const auto n = raw_chunked_
                       ? buffer.size()
                       : static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), remaining_.value_or(0)));
    std::string held(n, '\0');
    asio::buffer_copy(asio::buffer(held), buffer.data());
    buffer.consume(n);
    if (!raw_chunked_) *remaining_ -= n;
    // The caller reads the socket from here on; the exchange watches it again once the route has answered.
    stream_.watch(false);
    co_return held;
  }
  int descriptor() const override { return stream_.raw_descriptor(); }
  std::uint64_t remaining() const override {
    if (raw_chunked_) return chunked_ended_ ? 0 : std::numeric_limits<std::uint64_t>::max();
    return remaining_.value_or(0);
  }
  void took(std::uint64_t n) override {
    if (raw_chunked_) return;
    *remaining_ -= n;
    if (*remaining_ == 0) stream_.buffer.shrink_to_fit();
  }
  bool chunked() const override { return parser_.chunked(); }
  int version() const override { return static_cast<int>(parser_.get().version()); }
  void ended(std::string after) override {
    chunked_ended_ = true;
    auto& buffer = stream_.buffer;
    // start() emptied the buffer and nothing has filled it since: the next request begins with these bytes.
    buffer.shrink_to_fit();
    if (!after.empty()) buffer.commit(asio::buffer_copy(buffer.prepare(after.size()), asio::buffer(after)));
  }
  IoError failure(int error) const override {
    if (error == 0) return IoError::other(boost::system::error_code(http::error::partial_message).message());
    return IoError::other(boost::system::error_code(error, boost::system::system_category()).message());
  }
  asio::awaitable<Result<void>> readable() override {
    auto ec = co_await stream_.wait_readable(kBodyReadLimit);
    if (ec) co_return std::unexpected(IoError::other(ec.message()));
    co_return Result<void>{};
  }

 private:
  // Once, before the first bytes: a client that asked to be told before it sends the body is told, and the way the
  // body is read is chosen.
  asio::awaitable<Result<void>> begin() {
    if (!continued_) {
      continued_ = true;
      // A client that asked to be told before it sends the body waits for this.
      if (beast::iequals(parser_.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go{http::status::continue_, parser_.get().version()};
        auto [ec, n] = co_await stream_.write(go);
        if (ec) co_return std::unexpected(IoError::other(ec.message()));
      }
      // The parser has the head only; what it holds of a stated length is the whole body.
      if (reads_ == BodyReads::direct && !parser_.chunked() && !parser_.is_done())
        if (auto length = parser_.content_length_remaining()) remaining_ = *length;
    }
    co_return Result<void>{};
  }

  static constexpr std::size_t kReadPiece = 1 << 20;

  // Fills `out` through the parser, which takes the framing apart: the bytes pass through the connection's buffer.
  asio::awaitable<Result<std::size_t>> read_parsed(std::string& out) {
    auto& buffer = stream_.buffer;
    auto& body = parser_.get().body();
    body.data = out.data();
    body.size = out.size();
    // The parser takes what the buffer holds; more is read from the connection in large pieces (Beast's own reads
    // stop at 64 KiB, each with its own timer and hand-off).
    if (parser_.chunked() && !watching_heads_) {
      watching_heads_ = true;
      parser_.on_chunk_header(chunk_head_);
    }
    while (body.size > 0 && !parser_.is_done()) {
      if (buffer.size() > 0) {
        // A chunk's head or the trailers are given the parser no further than their bound, so one longer fails
        // however its bytes arrive. The parser takes one step per call: a head, or payload.
        asio::const_buffer data = buffer.data();
        const bool at_head = parser_.chunked() && chunk_left_ == 0;
        if (at_head && data.size() > ChunkedFraming::kHeadLimit)
          data = asio::const_buffer(data.data(), ChunkedFraming::kHeadLimit);
        const std::size_t room = body.size;
        boost::system::error_code ec;
        auto used = parser_.put(data, ec);
        buffer.consume(used);
        if (!at_head) chunk_left_ -= std::min<std::uint64_t>(chunk_left_, room - body.size);
        if (ec == http::error::need_buffer) break;
        if (ec == http::error::need_more && at_head && used == 0 && data.size() == ChunkedFraming::kHeadLimit)
          co_return std::unexpected(ChunkedFraming::head_too_long());
        if (ec && ec != http::error::need_more) co_return std::unexpected(IoError::other(ec.message()));
        if (!ec && used > 0) continue;
      }
      auto ec = co_await stream_.fill(kReadPiece, kBodyReadLimit);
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
    co_return out.size() - body.size;
  }

  // Fills `out` with the body's next bytes of a stated length: what the connection's buffer already holds of it,
  // then reads straight into `out`, never past the body's end (a next request's bytes stay on the connection).
  asio::awaitable<Result<std::size_t>> read_direct(std::string& out) {
    auto& buffer = stream_.buffer;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), *remaining_));
    std::size_t filled = std::min(buffer.size(), want);
    if (filled > 0) {
      asio::buffer_copy(asio::buffer(out.data(), filled), buffer.data());
      buffer.consume(filled);
    }
    while (filled < want) {
      auto [ec, n] = co_await stream_.read_some(asio::buffer(out.data() + filled, want - filled), kBodyReadLimit);
      filled += n;
      // The words the parser has for a body cut short, so both ways fail alike.
      if (ec == asio::error::eof) ec = http::error::partial_message;
      if (ec) {
        *remaining_ -= filled;
        co_return std::unexpected(IoError::other(ec.message()));
      }
    }
    *remaining_ -= filled;
    if (*remaining_ == 0) buffer.shrink_to_fit();
    co_return filled;
  }

  ExchangeStream& stream_;
  ExchangeStream::RequestParser<http::buffer_body>& parser_;
  const BodyReads reads_;
  bool continued_ = false;
  // What is left of a body read directly; none while the parser reads it.
  std::optional<std::uint64_t> remaining_;
  // A chunked body handed out raw, and whether its reader has found its end.
  bool raw_chunked_ = false;
  bool chunked_ended_ = false;
  // A chunked body read through the parser: of the chunk being read, the payload still to come (0 at a head).
  std::uint64_t chunk_left_ = 0;
  bool watching_heads_ = false;
  std::function<void(std::uint64_t, beast::string_view, boost::system::error_code&)> chunk_head_ =
      [this](std::uint64_t size, beast::string_view, boost::system::error_code& ec) {
        ec = {};
        chunk_left_ = size;
      };
};

}  // namespace

std::shared_ptr<RequestBody> make_request_body(ExchangeStream& stream,
                                               ExchangeStream::RequestParser<http::buffer_body>& parser,
                                               BodyReads reads) {
  return std::make_shared<ParserBody>(stream, parser, reads);
}

}  // namespace corvane
