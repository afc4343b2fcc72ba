#pragma once
// The two kinds of connection stream the listeners serve, and what an upgrade hands over. Only the files that drive
// such a stream include this (it brings Beast's stream classes, OpenSSL's among them); each instantiates Beast's
// operations for one kind, so the plain and the TLS instantiations build apart.

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "http/http_upgrade.hpp"

namespace corvane {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// The connection's stream, moved out of the exchange, and the request that asked for the upgrade (nothing of the
// connection was read past it).
struct PlainUpgrade {
  PlainStream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

struct TlsUpgrade {
  TlsStream stream;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace corvane
