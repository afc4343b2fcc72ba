#pragma once
// A response body that is a region of an open file, sent on a plain TCP connection with sendfile(2): the bytes go
// from the page cache to the socket without passing through user space.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "http/router.hpp"

namespace corvane {

// Sends the whole region, corked, a stretch at a time; false when the connection failed or the file ended early
// (the body then ends short, and the connection with it).
boost::asio::awaitable<bool> send_file_region(boost::beast::tcp_stream& stream, FileRegion region);

}  // namespace corvane
