#include "mesh/relay_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>
#include <set>

#include "async/use_nothrow.hpp"
#include "base/percent.hpp"
#include "core/env_profile.hpp"
#include "crypto/relay_crypto.hpp"
#include "core/log_tally.hpp"
#include "core/logging.hpp"
#include "json/json_strict.hpp"
#include "async/channel.hpp"
#include "mesh/relay_wire.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

constexpr const char* kRelayClientLog = "corvane_adapter::relay_client";
// A control frame's type is the relay's text; a log line keeps at most this much of it.
constexpr std::size_t kLoggedKindMax = 64;

BridgeTicketVerdict check_bridge_ticket(const RelayTunnelConfig& config, const std::string& ticket,
                                        const std::string& session_id) {
  return config.hooks.check_ticket ? config.hooks.check_ticket(ticket, session_id)
                                   : BridgeTicketVerdict::failed_verification("no ticket check is configured");
}

// Refused tickets are security events the relay can cause at will: counted, and kept in a full day's log.
void log_refused_ticket(const BridgeTicketVerdict& verdict, const std::string& session_id) {
  switch (verdict.kind) {
    case BridgeTicketVerdict::Kind::Accepted: return;
    case BridgeTicketVerdict::Kind::Malformed:
      log::tally(log::Level::Warn, kRelayClientLog, "relay: malformed ticket in bridge_waiting frame, refusing to dial",
                 {log::field("session_id", session_id), log::field("error", verdict.error)});
      return;
    case BridgeTicketVerdict::Kind::FailedVerification:
      log::tally(log::Level::Warn, kRelayClientLog,
                 "relay: ticket in bridge_waiting frame failed verification, refusing to dial",
                 {log::field("session_id", session_id), log::field("error", verdict.error)});
      return;
    case BridgeTicketVerdict::Kind::Mismatch:
      log::tally(log::Level::Warn, kRelayClientLog,
                 "relay: ticket in bridge_waiting frame does not match this session/Adapter, refusing to dial",
                 {log::field("session_id", session_id), log::field("ticket_session_id", verdict.ticket_session_id),
                  log::field("ticket_fingerprint", verdict.ticket_fingerprint)});
      return;
  }
}

struct ControlFrame {
  std::string type;
  std::string session_id;
  std::string ticket;
};

json::ReadResult read_into(const json::Node& node, ControlFrame& out) {
  using json::req;
  return json::read_struct(node, "ControlFrame", "struct ControlFrame with 3 elements", req("type", out.type),
                           req("sessionId", out.session_id), req("ticket", out.ticket));
}

const char* node_kind_name(json::Kind kind) {
  switch (kind) {
    case json::Kind::null: return "null";
    case json::Kind::boolean: return "boolean";
    case json::Kind::unsigned_int:
    case json::Kind::signed_int: return "integer";
    case json::Kind::floating: return "floating point";
    case json::Kind::string: return "string";
    case json::Kind::array: return "sequence";
    case json::Kind::object: return "map";
  }
  return "value";
}

// The reader's own message for a frame that is not a control frame. A value that is not an object is named by its
// kind only: the reader's wording would quote a string, and the text is the relay's (a ticket, perhaps).
std::expected<ControlFrame, std::string> read_control_frame(std::string_view text) {
  auto tree = json::parse_bounded(text);
  if (!tree) return std::unexpected(tree.error().text());
  if (tree->kind != json::Kind::object)
    return std::unexpected(std::string("invalid type: ") + node_kind_name(tree->kind) +
                           ", expected struct ControlFrame");
  ControlFrame frame;
  if (auto e = read_into(*tree, frame)) return std::unexpected(e->text());
  return frame;
}

// Sessions with a bridge running: an announcement repeated while its bridge runs is not dialled twice.
struct ActiveBridges {
  std::mutex mutex;
  std::set<std::string> sessions;

  bool claim(const std::string& id) {
    std::lock_guard lock(mutex);
    return sessions.insert(id).second;
  }
  void release(const std::string& id) {
    std::lock_guard lock(mutex);
    sessions.erase(id);
  }
};

// Steps 4-5 of a bridge whose ticket was judged: the dial, then the session to its end.
asio::awaitable<void> dial_checked_bridge(std::string base_url, std::string session_id, std::string ticket,
                                          std::shared_ptr<const RelayTunnelConfig> config) {
  auto connecting = ws_connect(bridge_url(base_url, session_id, ticket), config->bridge_options);
  ticket.clear();
  auto connected = co_await std::move(connecting);
  if (!connected) {
    LOG_WARN(kRelayClientLog, "relay: failed to dial the waiting bridge", log::field("session_id", session_id),
             log::field("error", connected.error()));
    co_return;
  }
  WsSessionRun session = config->hooks.session ? config->hooks.session(session_id) : WsSessionRun{};
  if (!session) co_return;
  auto running = run_ws_client(std::move(*connected), std::move(session));
  co_await std::move(running);
  LOG_DEBUG(kRelayClientLog, "relay: bridge ended", log::field("session_id", session_id));
}

// A bridge whose announcement the tunnel judged already.
asio::awaitable<void> run_announced_bridge(std::string base_url, std::string session_id, std::string ticket,
                                           std::shared_ptr<const RelayTunnelConfig> config,
                                           std::shared_ptr<ActiveBridges> active) {
  struct Release {
    std::shared_ptr<ActiveBridges> active;
    std::string id;
    ~Release() { active->release(id); }
  } release{active, session_id};
  auto bridge = dial_checked_bridge(std::move(base_url), std::move(session_id), std::move(ticket), std::move(config));
  co_await std::move(bridge);
}

void set_connected(const RelayTunnelLink& link, bool value) {
  if (auto service = link.service.lock()) service->relay_connected.store(value);
}

asio::awaitable<void> timer_sleep(std::chrono::milliseconds delay) {
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  co_await timer.async_wait(use_nothrow);
}

}  // namespace

bool ControlFrameBurst::refuse(Clock::time_point now) {
  while (!refusals_.empty() && now - refusals_.front() >= window_) refusals_.pop_front();
  refusals_.push_back(now);
  return refusals_.size() > limit_;
}

namespace {

// Reads the tunnel's control frames until the connection ends, or until the relay has sent more frames that are
// refused than a working relay ever would: then the tunnel is dropped, and the reconnect waits its growing delay.
asio::awaitable<void> read_control_frames(std::string base_url, std::shared_ptr<const RelayTunnelConfig> config,
                                          std::shared_ptr<ActiveBridges> active, Receiver<WsMessage> inbound) {
  auto ex = co_await asio::this_coro::executor;
  ControlFrameBurst burst(config->refused_frame_limit, config->refused_frame_window);
  // Refused frames are counted through the tally, not written one by one: the relay can send them as fast as it
  // likes. True once there have been too many.
  auto too_many = [&] {
    if (!burst.refuse(ControlFrameBurst::Clock::now())) return false;
    log::tally(log::Level::Warn, kRelayClientLog, "relay: too many refused control frames, dropping the tunnel",
               {log::field("limit", static_cast<std::uint64_t>(config->refused_frame_limit))});
    return true;
  };
  for (;;) {
    auto message = co_await inbound.recv();
    if (!message || message->kind == WsMessage::Kind::Close) co_return;
    if (message->kind != WsMessage::Kind::Text) {
      // Binary frames mean nothing on the tunnel.
      log::tally(log::Level::Warn, kRelayClientLog, "relay: binary control frame, ignoring", {});
      if (too_many()) co_return;
      continue;
    }
    auto frame = read_control_frame(message->data);
    if (!frame) {
      // The text itself may hold a ticket: only its length goes to the log (the longest of those counted).
      log::tally(log::Level::Warn, kRelayClientLog, "relay: malformed control frame, ignoring", {},
                 std::pair<std::string_view, std::uint64_t>("length", message->data.size()));
      if (too_many()) co_return;
      continue;
    }
    if (frame->type != "bridge_waiting") {
      log::tally(log::Level::Warn, kRelayClientLog, "relay: unrecognized control frame type, ignoring", {});
      if (too_many()) co_return;
      continue;
    }
    // The ticket is judged before anything is logged or dialled for it: an announcement whose ticket fails is a
    // refused frame too.
    if (auto verdict = check_bridge_ticket(*config, frame->ticket, frame->session_id);
        verdict.kind != BridgeTicketVerdict::Kind::Accepted) {
      log_refused_ticket(verdict, frame->session_id);
      if (too_many()) co_return;
      continue;
    }
    if (!active->claim(frame->session_id)) {
      log::tally(log::Level::Warn, kRelayClientLog,
                 "relay: bridge already running for this session, ignoring the repeat",
                 {log::field("session_id", frame->session_id)});
      if (too_many()) co_return;
      continue;
    }
    LOG_INFO(kRelayClientLog, "relay: bridge waiting, dialing", log::field("session_id", frame->session_id));
    auto bridge = run_announced_bridge(base_url, std::move(frame->session_id), std::move(frame->ticket), config, active);
    asio::co_spawn(ex, std::move(bridge), asio::detached);
  }
}

asio::awaitable<void> tunnel_session(std::string base_url, std::shared_ptr<const RelayTunnelConfig> config,
                                     std::shared_ptr<ActiveBridges> active, Sender<WsMessage> outbound,
                                     Sender<WsMessage> inbound_tx, Receiver<WsMessage> inbound) {
  // Nothing is ever sent on the tunnel, and the reader alone feeds the inbound queue: holding these would only keep
  // the queues open.
  { auto drop_out = std::move(outbound); auto drop_in = std::move(inbound_tx); }
  auto reading = read_control_frames(std::move(base_url), std::move(config), std::move(active), std::move(inbound));
  co_await std::move(reading);
}

}  // namespace

BridgeTicketVerdict match_bridge_ticket(std::string_view role, std::string_view ticket_session_id,
                                        std::string_view ticket_fingerprint, std::string_view session_id,
                                        std::string_view own_fingerprint) {
  if (role == "adapter" && ticket_session_id == session_id && ticket_fingerprint == own_fingerprint)
    return BridgeTicketVerdict::accepted();
  return BridgeTicketVerdict::mismatch(std::string(ticket_session_id), std::string(ticket_fingerprint));
}

RelayBridgeHooks refuse_all_bridges() {
  RelayBridgeHooks hooks;
  hooks.check_ticket = [](const std::string&, const std::string&) {
    return BridgeTicketVerdict::failed_verification("relay ticket verification is not available in this build");
  };
  hooks.session = [](const std::string&) -> WsSessionRun {
    return [](Sender<WsMessage>, Sender<WsMessage>, Receiver<WsMessage>) -> asio::awaitable<void> { co_return; };
  };
  return hooks;
}

std::optional<std::string> relay_url_from_env() { return env::var("CORVANE_RELAY_URL"); }

std::string tunnel_url(std::string_view base_url, std::string_view ticket) {
  return std::string(base_url) + "/tunnel?ticket=" + percent::encode(ticket);
}

std::string bridge_url(std::string_view base_url, std::string_view session_id, std::string_view ticket) {
  return std::string(base_url) + "/bridge/" + std::string(session_id) + "?ticket=" + percent::encode(ticket);
}

std::chrono::milliseconds reconnect_delay(std::uint32_t attempt, double u) {
  const std::uint64_t span = std::min<std::uint64_t>(500ull << std::min<std::uint32_t>(attempt, 10), 30000);
  u = std::clamp(u, 0.0, 1.0);
  auto ms = static_cast<std::uint64_t>(std::floor(u * static_cast<double>(span)));
  // u is below 1 by contract; a source that gives 1 still stays within the span.
  ms = std::min<std::uint64_t>(ms, span > 0 ? span - 1 : 0);
  return std::chrono::milliseconds(std::max<std::uint64_t>(ms, 50));
}

ReconnectBackoff::ReconnectBackoff(std::function<double()> uniform) : uniform_(std::move(uniform)) {
  if (!uniform_) {
    auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
    uniform_ = [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
  }
}

std::chrono::milliseconds ReconnectBackoff::next() {
  auto delay = reconnect_delay(attempts_, uniform_());
  if (attempts_ != UINT32_MAX) ++attempts_;
  return delay;
}

WsClientOptions RelayTunnelConfig::default_tunnel_options() {
  WsClientOptions o;
  o.message_max = 1024 * 1024;
  return o;
}

WsClientOptions RelayTunnelConfig::default_bridge_options() {
  WsClientOptions o;
  o.first_message_limit = std::chrono::seconds(30);
  // The rights, and with them the longest message, are known only after the handshake on this very connection: the
  // bridge takes the sealed frame of the longest message any session may send, and nothing longer.
  o.message_max = kMasterMessageMax + relay::kFrameOverhead;
  // Before the handshake nobody on the bridge has proved anything: its first message (the ClientHello) gets no
  // more room than a hello needs.
  o.first_message_max = kHelloMessageMax;
  return o;
}

asio::awaitable<void> relay_tunnel_loop(std::string base_url, RelayTunnelLink link,
                                        std::shared_ptr<const RelayTunnelConfig> config) {
  auto active = std::make_shared<ActiveBridges>();
  ReconnectBackoff backoff(config->uniform);
  const std::string logged_url = scrub_url(base_url);
  for (;;) {
    // 1. The current ticket, or the wait for one. Once the watch has closed nobody can deliver a ticket any more.
    if (link.sender.expired()) {
      LOG_WARN(kRelayClientLog, "relay: ticket channel closed — giving up on the relay tunnel");
      co_return;
    }
    auto ticket = link.tickets.borrow_and_update();
    if (!ticket) {
      LOG_INFO(kRelayClientLog, "relay: no tunnel ticket yet — waiting for mesh.connect_relay before attempting to connect");
      if (!co_await link.tickets.changed()) {
        LOG_WARN(kRelayClientLog, "relay: ticket channel closed — giving up on the relay tunnel");
        co_return;
      }
      continue;
    }

    // 2. Connect.
    auto connecting = ws_connect(tunnel_url(base_url, *ticket), config->tunnel_options);
    ticket.reset();
    auto connected = co_await std::move(connecting);
    if (!connected) {
      LOG_WARN(kRelayClientLog, "relay: tunnel connect failed", log::field("url", logged_url),
               log::field("error", connected.error()));
    } else {
      // 3-4. Connected: control frames until the connection ends.
      set_connected(link, true);
      LOG_INFO(kRelayClientLog, "relay: tunnel connected", log::field("base_url", logged_url));
      WsClientRun session = [base_url, config, active](Sender<WsMessage> out, Sender<WsMessage> in_tx,
                                                       Receiver<WsMessage> in) {
        return tunnel_session(base_url, config, active, std::move(out), std::move(in_tx), std::move(in));
      };
      auto running = run_ws_client(std::move(*connected), std::move(session));
      co_await std::move(running);
      set_connected(link, false);
      LOG_WARN(kRelayClientLog, "relay: tunnel connection lost, reconnecting");
    }

    // 5. The randomised, growing delay.
    auto delay = backoff.next();
    if (config->sleep) {
      auto sleeping = config->sleep(delay);
      co_await std::move(sleeping);
    } else {
      co_await timer_sleep(delay);
    }
  }
}

asio::awaitable<void> dial_waiting_bridge(std::string base_url, std::string session_id, std::string ticket,
                                          std::shared_ptr<const RelayTunnelConfig> config) {
  // 1-3. The ticket: readable, verified, issued for this session and this Adapter.
  BridgeTicketVerdict verdict = check_bridge_ticket(*config, ticket, session_id);
  if (verdict.kind != BridgeTicketVerdict::Kind::Accepted) {
    log_refused_ticket(verdict, session_id);
    co_return;
  }
  auto dial = dial_checked_bridge(std::move(base_url), std::move(session_id), std::move(ticket), std::move(config));
  co_await std::move(dial);
}

}  // namespace corvane
