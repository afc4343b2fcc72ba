#pragma once
// Pushes to another Adapter: a file (`transfer.push_to_peer`) or a folder (`transfer.mkdir_on_peer`), first
// directly — a PUT to the peer's own /upload or /mkdir over TLS pinned to the fingerprint the caller names — and,
// when anything of that fails, through the relay sender. The caller hears of a failure only when both ways failed,
// and then of both.
//
// The direct way never sends the peer's token or a byte of the file before the peer has proved the pinned key:
// a ws:// destination carries no pin and is used only when it leads to this machine's loopback. The URLs carry the
// token; no error text, log line or transfer record holds one.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/peer_https.hpp"
#include "mesh/relay_state.hpp"
#include "rpc/method_registry.hpp"
#include "rpc/rpc_params.hpp"
#include "transfers/transfer_log.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {

// The peer's HTTP base from its WebSocket URL: "wss://" becomes "https://", "ws://" becomes "http://" (any other
// text is kept), then one trailing "/ws" is removed. Nothing else is trimmed: "wss://h:1/ws/" gives "https://h:1/ws/".
std::string peer_base_url(std::string_view dest_url);

// "{peer_base_url}/{route}" parsed as a URL, with `path` and `token` appended to its query in that order, form
// encoded (space as "+", every byte but letters, digits and "*-._" as %XX). Failure: "malformed peer Adapter URL: {}".
std::expected<std::string, std::string> peer_endpoint_url(std::string_view dest_url, std::string_view route,
                                                          std::string_view dest_path, std::string_view dest_token);

struct PeerTransferContext {
  std::shared_ptr<VolumeState> volumes;     // the source's provider
  std::shared_ptr<TransferLog> transfers;   // `pushed` records
  // What the relay sender runs with, made when a push falls back to it.
  std::function<std::shared_ptr<const RelayContext>()> relay;
  PeerPutOptions direct;
};

// Both ways; the error is the method's message ("direct transfer failed (…); relay fallback also failed (…)").
boost::asio::awaitable<std::expected<void, std::string>> push_to_peer(std::shared_ptr<const PeerTransferContext> context,
                                                                     rpc::PushToPeerParams params);
boost::asio::awaitable<std::expected<void, std::string>> mkdir_on_peer(std::shared_ptr<const PeerTransferContext> context,
                                                                      rpc::MkdirOnPeerParams params);

void register_peer_transfer_methods(MethodRegistry& registry, std::shared_ptr<const PeerTransferContext> context);

}  // namespace corvane
