#pragma once
// The relay tunnel: one long-lived WebSocket from the Adapter to the relay, over which the relay only announces
// waiting bridges; each announced session then runs on a bridge WebSocket of its own that the Adapter dials.
//
// The tunnel waits for a tunnel ticket (delivered by `mesh.connect_relay` into the relay-ticket watch), connects,
// reads control frames, and after a failure or a lost connection waits a random, growing delay before it connects
// again. Bridges are tasks of their own: a dialled bridge keeps running when the tunnel is lost.
//
// Ticket texts are bearer credentials: no log line and no error text carries one (URLs are scrubbed, a malformed
// control frame is logged by its length only).
//
// What a bridge runs, and how its ticket is judged, come in as hooks (`RelayBridgeHooks`), so the tunnel knows
// neither the ticket format's verification nor the session protocol.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "async/watch.hpp"
#include "http/ws_client.hpp"
#include "rpc/ws_transport.hpp"
#include "system/service_state.hpp"

namespace corvane {

// What the ticket of a `bridge_waiting` frame is worth, with what each refusal's log line names.
struct BridgeTicketVerdict {
  enum class Kind { Accepted, Malformed, FailedVerification, Mismatch };
  Kind kind = Kind::Accepted;
  std::string error;               // Malformed, FailedVerification
  std::string ticket_session_id;   // Mismatch
  std::string ticket_fingerprint;  // Mismatch

  static BridgeTicketVerdict accepted() { return {}; }
  static BridgeTicketVerdict malformed(std::string error) { return {Kind::Malformed, std::move(error), {}, {}}; }
  static BridgeTicketVerdict failed_verification(std::string error) {
    return {Kind::FailedVerification, std::move(error), {}, {}};
  }
  static BridgeTicketVerdict mismatch(std::string ticket_session_id, std::string ticket_fingerprint) {
    return {Kind::Mismatch, {}, std::move(ticket_session_id), std::move(ticket_fingerprint)};
  }
};

// The rule a verified ticket's claims must meet before its bridge is dialled: issued for the Adapter's side, for
// the announced session, for this Adapter.
BridgeTicketVerdict match_bridge_ticket(std::string_view role, std::string_view ticket_session_id,
                                        std::string_view ticket_fingerprint, std::string_view session_id,
                                        std::string_view own_fingerprint);

struct RelayBridgeHooks {
  // (ticket text, announced session id) → verdict: reading, verification and `match_bridge_ticket`.
  std::function<BridgeTicketVerdict(const std::string& ticket_text, const std::string& session_id)> check_ticket;
  // The session run over a dialled bridge.
  std::function<WsSessionRun(const std::string& session_id)> session;
};

// Until ticket verification is part of the service: every ticket fails verification, so nothing is dialled.
RelayBridgeHooks refuse_all_bridges();

// The relay base URL: CORVANE_RELAY_URL exactly as set (empty counts as set); none when unset or not UTF-8.
std::optional<std::string> relay_url_from_env();
// "{base}/tunnel?ticket={encoded ticket}".
std::string tunnel_url(std::string_view base_url, std::string_view ticket);
// "{base}/bridge/{session id}?ticket={encoded ticket}". Every byte of the ticket but an ASCII letter or digit is
// encoded as "%" and two upper-case hex digits.
std::string bridge_url(std::string_view base_url, std::string_view session_id, std::string_view ticket);

// The wait before connect attempt `attempt` + 1, for u uniform in [0, 1):
// max(floor(u × min(500 × 2^min(attempt, 10), 30000)), 50) ms.
std::chrono::milliseconds reconnect_delay(std::uint32_t attempt, double u);

// The attempt counter and the random source of the reconnect delays. The counter only grows (saturating), never
// reset by a successful connection.
class ReconnectBackoff {
 public:
  explicit ReconnectBackoff(std::function<double()> uniform = {});
  // The next delay; counts the attempt.
  std::chrono::milliseconds next();
  std::uint32_t attempts() const { return attempts_; }

 private:
  std::function<double()> uniform_;
  std::uint32_t attempts_ = 0;
};

// Control frames the tunnel refuses (malformed, of an unknown type, binary, a repeated announcement), within a
// sliding window: past `limit` of them in `window`, the relay is misbehaving and the tunnel is dropped.
class ControlFrameBurst {
 public:
  using Clock = std::chrono::steady_clock;
  ControlFrameBurst(std::size_t limit, Clock::duration window) : limit_(limit), window_(window) {}
  // Counts one refused frame at `now`; true when that makes more than `limit` within the window.
  bool refuse(Clock::time_point now);

 private:
  std::size_t limit_;
  Clock::duration window_;
  std::deque<Clock::time_point> refusals_;
};

struct RelayTunnelConfig {
  RelayBridgeHooks hooks;
  // A relay that sends more refused control frames than this within the window is cut off; the reconnect then waits
  // the growing delay. A working relay sends none.
  std::size_t refused_frame_limit = 64;
  std::chrono::milliseconds refused_frame_window{std::chrono::seconds(10)};
  // Control frames are small: a relay that sends more than a MiB at once is cut off rather than buffered.
  WsClientOptions tunnel_options = default_tunnel_options();
  // Its `first_message_limit` is the pairing deadline: a bridge whose other party has said nothing by then ends.
  WsClientOptions bridge_options = default_bridge_options();
  // The random source of the reconnect delays; empty is a seeded generator.
  std::function<double()> uniform;
  // How a delay is waited; empty is a timer. Tests record the delays here instead of waiting them out.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> sleep;

  static WsClientOptions default_tunnel_options();
  static WsClientOptions default_bridge_options();
};

// What the tunnel shares with the rest of the service: the ticket it reads and the flag it writes. The watch
// closing (its sender dropped) ends the tunnel.
struct RelayTunnelLink {
  WatchReceiver<std::optional<std::string>> tickets;
  // The watch's sender, held weakly: once it is gone the watch has closed and no ticket can come any more.
  std::weak_ptr<RelayTicketWatch> sender;
  // `relay_connected` of the service's state; held weakly, so the tunnel never keeps the state alive.
  std::weak_ptr<ServiceState> service;
};

// Runs until the ticket watch closes.
boost::asio::awaitable<void> relay_tunnel_loop(std::string base_url, RelayTunnelLink link,
                                               std::shared_ptr<const RelayTunnelConfig> config);

// Judges the ticket, dials the bridge and runs the hooks' session on it to its end. Each failure is logged and ends
// this bridge only.
boost::asio::awaitable<void> dial_waiting_bridge(std::string base_url, std::string session_id, std::string ticket,
                                                 std::shared_ptr<const RelayTunnelConfig> config);

}  // namespace corvane
