#pragma once
// An upload's body as the parser delivers it, read straight from the connection into the buffers the route asks
// for: nothing of it is held whole, whatever its length.

#include <memory>

#include "http/http_exchange_stream.hpp"
#include "http/router.hpp"

namespace corvane {

// How a body is read once its head is parsed: directly (one of stated length straight from the connection into the
// buffers the route asks for, and any body on a plain connection raw to a route that takes it so), or only through the
// parser. Both give the same bytes and the same errors; the parser's way stays for tests to hold the direct one
// against.
enum class BodyReads { direct, through_parser };

// Reads through `stream` and `parser`, which the connection's exchange owns and keeps while the route awaits the
// body. A client that asked to be told before it sends the body ("Expect: 100-continue") is told at the first read.
std::shared_ptr<RequestBody> make_request_body(ExchangeStream& stream,
                                               ExchangeStream::RequestParser<boost::beast::http::buffer_body>& parser,
                                               BodyReads reads = BodyReads::direct);

}  // namespace corvane
