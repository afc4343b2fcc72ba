#pragma once
// The HTTP file routes: GET /file, PUT /upload, PUT /mkdir and GET /archive. Each admits the request (origin
// rule, then the pairing token in the query), then moves bytes between the connection and a volume without
// holding a whole file in memory.

#include <boost/asio/awaitable.hpp>

#include <memory>

#include "router.hpp"

namespace corvane {

struct AppState;
class PairingState;

// Registers the four routes below: GET /file, PUT /upload (its body read as it arrives, in any length), PUT /mkdir
// and GET /archive.
void add_file_routes(RouteTable& routes, std::shared_ptr<AppState> state);

// The token rule of every file route: a `token` parameter the pairing check accepts. A request without one is
// refused in every mode, development mode included; scoped tokens are never accepted here.
bool request_authorized(PairingState& pairing, std::string_view query);

boost::asio::awaitable<HttpResponse> serve_file(std::shared_ptr<AppState> state, HttpRequest request);
boost::asio::awaitable<HttpResponse> serve_upload(std::shared_ptr<AppState> state, HttpRequest request,
                                                  std::shared_ptr<RequestBody> body);
boost::asio::awaitable<HttpResponse> serve_mkdir(std::shared_ptr<AppState> state, HttpRequest request);
boost::asio::awaitable<HttpResponse> serve_archive(std::shared_ptr<AppState> state, HttpRequest request);

}  // namespace corvane
