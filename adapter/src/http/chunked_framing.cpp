#include "http/chunked_framing.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <optional>
#include <string>

namespace corvane {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Beast's own parser with callbacks that only note where the payload lies: the framing rules (sizes, extensions,
// the CRLF after each chunk, trailers) and their error codes are exactly the ones the body parser applies.
class ChunkedFraming::Parser final : public http::basic_parser<true> {
 public:
  std::vector<std::string_view>* payload = nullptr;
  std::optional<IoError> failed;
  std::uint64_t left = 0;  // of the current chunk's payload; 0 at a head

 private:
  void on_request_impl(http::verb, beast::string_view, beast::string_view, int, beast::error_code& ec) override {
    ec = {};
  }
  void on_response_impl(int, beast::string_view, int, beast::error_code& ec) override { ec = {}; }
  // Trailer fields are read and dropped, as the body parser's message drops them for an upload.
  void on_field_impl(http::field, beast::string_view, beast::string_view, beast::error_code& ec) override { ec = {}; }
  void on_header_impl(beast::error_code& ec) override { ec = {}; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, beast::error_code& ec) override { ec = {}; }
  std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override {
    ec = {};
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view, beast::error_code& ec) override {
    ec = {};
    left = size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body, beast::error_code& ec) override {
    ec = {};
    left = remain - body.size();
    if (!body.empty() && payload) {
      // Neighbouring stretches (never, with this parser, but cheap to allow) become one write.
      if (!payload->empty() && payload->back().data() + payload->back().size() == body.data())
        payload->back() = std::string_view(payload->back().data(), payload->back().size() + body.size());
      else
        payload->emplace_back(body.data(), body.size());
    }
    return body.size();
  }
  void on_finish_impl(beast::error_code& ec) override { ec = {}; }
};

ChunkedFraming::ChunkedFraming(int version) : parser_(std::make_unique<Parser>()) {
  // Past the head the parser's state depends only on the framing it announced, so a head of our own saying the same
  // puts it where the request's own parser stands after the request's head.
  parser_->body_limit(boost::none);
  const std::string head =
      std::string("PUT / HTTP/1.") + (version == 10 ? "0" : "1") + "\r\nTransfer-Encoding: chunked\r\n\r\n";
  beast::error_code ec;
  parser_->put(asio::buffer(head), ec);
  if (ec || !parser_->is_header_done()) parser_->failed = IoError::other(ec ? ec.message() : "bad chunked framing");
  parser_->eager(true);
}

ChunkedFraming::~ChunkedFraming() = default;
ChunkedFraming::ChunkedFraming(ChunkedFraming&&) noexcept = default;
ChunkedFraming& ChunkedFraming::operator=(ChunkedFraming&&) noexcept = default;

Result<std::size_t> ChunkedFraming::take(std::string_view in, std::vector<std::string_view>& payload) {
  if (parser_->failed) return std::unexpected(*parser_->failed);
  std::size_t used = 0;
  parser_->payload = &payload;
  auto fail = [&](IoError error) -> Result<std::size_t> {
    parser_->payload = nullptr;
    parser_->failed = std::move(error);
    return std::unexpected(*parser_->failed);
  };
  while (used < in.size() && !parser_->is_done()) {
    // A chunk's head or the trailers are given the parser no further than their bound, so one longer fails however
    // its bytes arrive, as with the body parser; a payload no further than its end, so the (eager) parser never goes
    // on into the next head unbounded.
    const bool at_head = parser_->left == 0;
    const std::size_t avail = in.size() - used;
    const std::size_t give = at_head ? std::min(avail, kHeadLimit)
                                     : static_cast<std::size_t>(std::min<std::uint64_t>(avail, parser_->left));
    beast::error_code ec;
    const auto n = parser_->put(asio::const_buffer(in.data() + used, give), ec);
    used += n;
    if (ec == http::error::need_more) {
      // Stopped at a head not whole in what it was given: more of it may be in `in` (an eager parser may have gone
      // through chunks before it), or it is longer than its bound, or its end is yet to come.
      if (n > 0) continue;
      if (at_head && give == kHeadLimit) return fail(head_too_long());
      break;
    }
    if (ec) return fail(IoError::other(ec.message()));
    if (n == 0) break;
  }
  parser_->payload = nullptr;
  return used;
}

bool ChunkedFraming::done() const {
  return parser_->is_done();
}

IoError ChunkedFraming::head_too_long() {
  return IoError::other(beast::error_code(http::error::header_limit).message());
}

IoError ChunkedFraming::cut_short() {
  return IoError::other(beast::error_code(http::error::partial_message).message());
}

}  // namespace corvane
