#pragma once
// The HTTP file routes: GET /file, PUT /upload, PUT /mkdir and GET /archive. Each admits the request (origin
// rule, then the pairing token in the query), then moves bytes between the connection and a volume without
// holding a whole file in memory.

#include <boost/asio/awaitable.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <string_view>

#include "http/access.hpp"
#include "http/router.hpp"
#include "transfers/transfer_log.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

// What the file routes work with: who may come in, the volumes, and the transfer history a served file is
// recorded in. Any state that holds all three converts to it.
struct FileRouteContext {
  std::shared_ptr<AccessState> access;
  std::shared_ptr<VolumeState> volumes;
  std::shared_ptr<TransferLog> transfers;

  template <class State>
    requires std::derived_from<State, AccessState> && std::derived_from<State, VolumeState> &&
             std::derived_from<State, TransferLog>
  FileRouteContext(std::shared_ptr<State> state) : access(state), volumes(state), transfers(std::move(state)) {}
};

// Registers the four routes below: GET /file, PUT /upload (its body read as it arrives, in any length), PUT /mkdir
// and GET /archive.
void add_file_routes(RouteTable& routes, FileRouteContext state);

// The token rule of every file route: a `token` parameter the pairing check accepts. A request without one is
// refused in every mode, development mode included; scoped tokens are never accepted here.
bool request_authorized(PairingState& pairing, std::string_view query);

// The answer to a `path` parameter that breaks the rules of base/path_text.hpp (a NUL byte in it, "%00" in the
// query; a relative path; a ".." component): 400 with the rule's sentence, before anything is opened, made or
// written. None for a usable path.
std::optional<HttpResponse> refuse_path_text(std::string_view path);

boost::asio::awaitable<HttpResponse> serve_file(FileRouteContext state, HttpRequest request);
boost::asio::awaitable<HttpResponse> serve_upload(FileRouteContext state, HttpRequest request,
                                                  std::shared_ptr<RequestBody> body);
boost::asio::awaitable<HttpResponse> serve_mkdir(FileRouteContext state, HttpRequest request);
boost::asio::awaitable<HttpResponse> serve_archive(FileRouteContext state, HttpRequest request);

}  // namespace corvane
