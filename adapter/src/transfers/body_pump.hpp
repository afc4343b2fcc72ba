#pragma once
// An upload's body moved from a plain connection into a local file by one blocking-pool thread that reads the socket
// and writes the file in turn: the bytes reach the file while still in the processor's cache, nothing passes between
// threads per piece, and the payload of a chunked body is written from where it was read, its framing taken apart in
// place. The event loop only waits while the socket is empty. Its results are the plain way's (the body read through
// the parser and written through the writer): the same bytes, the same count, the same failures in the same words.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "base/result.hpp"
#include "http/router.hpp"
#include "volumes/provider.hpp"

namespace corvane {

// Whether `pump_body` can take this body into this writer: a body that gives its connection up raw, and a writer whose
// file the caller may write itself.
bool can_pump(RequestBody& body, const ByteWriter& writer);

// The whole body into `writer`'s file, then the writer's shutdown; the byte count or the first failure. `writer` must
// outlive the call.
boost::asio::awaitable<Result<std::uint64_t>> pump_body(std::shared_ptr<RequestBody> body, ByteWriter& writer);

}  // namespace corvane
