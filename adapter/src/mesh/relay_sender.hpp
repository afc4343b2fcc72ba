#pragma once
// The sending side of a push to another Adapter through the relay, for when the direct way fails: a delegated
// session granted by the web service, the client half of the handshake checked against the target's pinned
// fingerprint, one tagged transfer and its acknowledgement. Nothing is retried or kept: one call, one session.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>

#include "mesh/relay_state.hpp"

namespace corvane {

struct RelayPush {
  enum class Op { write, mkdir };
  Op op = Op::write;
  std::string source_path;  // write only: a path or URL on this Adapter, resolved through the providers
  std::string dest_path;    // on the target Adapter
  std::string target_fingerprint;
};

// The message of the first failure, e.g. "no relay configured (CORVANE_RELAY_URL unset)".
boost::asio::awaitable<std::expected<void, std::string>> relay_push(std::shared_ptr<const RelayContext> context,
                                                                  RelayPush push);

}  // namespace corvane
