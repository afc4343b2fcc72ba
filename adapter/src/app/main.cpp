// The process entry and the one sequence that brings the Adapter up, serves, and takes it down.

#include <malloc.h>
#include <openssl/ssl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "async/blocking.hpp"
#include "async/channel.hpp"
#include "core/env_profile.hpp"
#include "transfers/file_routes.hpp"
#include "http/auth_throttle.hpp"
#include "http/http_listener.hpp"
#include "core/identity.hpp"
#include "core/log_tally.hpp"
#include "core/logging.hpp"
#include "core/pairing.hpp"
#include "core/private_file.hpp"
#include "transfers/plan_log.hpp"
#include "http/router.hpp"
#include "system/discovery.hpp"
#include "async/runtime.hpp"
#include "app/ws_route.hpp"
#include "tray/tray.hpp"
#include "system/update.hpp"
#include "app/relay_context.hpp"
#include "mesh/relay_client.hpp"
#include "terminal/terminal_serve.hpp"
#include "volumes/remote/ssh_connection.hpp"

namespace corvane {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kMainLog = "corvane_adapter";
constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr int kPanicExitStatus = 101;
// How long the end of the process waits for SSH connection threads to let go.
constexpr std::chrono::seconds kDriverStopWait{5};

void print(const std::string& line) {
  log::print_stdout_line(line);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Both SIGINT and SIGTERM; each listener hears the signal on its own and says so.
std::unique_ptr<asio::signal_set> make_signal_listener(asio::any_io_executor ex) {
  auto signals = std::make_unique<asio::signal_set>(ex);
  boost::system::error_code ec;
  signals->add(SIGTERM, ec);
  if (ec) panic("failed to install SIGTERM handler");
  signals->add(SIGINT, ec);
  if (ec)
    LOG_WARN("corvane_adapter::logging", "couldn't listen for SIGINT; only SIGTERM stops the Adapter",
             log::field("error", ec.message()));
  return signals;
}

asio::awaitable<void> shutdown_signal(std::unique_ptr<asio::signal_set> signals) {
  auto [ec, signo] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return;
  if (signo == SIGINT)
    LOG_WARN("corvane_adapter::logging", "received SIGINT (Ctrl+C) — shutting down");
  else
    LOG_WARN("corvane_adapter::logging", "received SIGTERM — shutting down");
}

asio::awaitable<void> stop_on_signal(std::unique_ptr<asio::signal_set> signals, std::shared_ptr<HttpServer> server) {
  co_await shutdown_signal(std::move(signals));
  server->shutdown();
}

std::shared_ptr<asio::ssl::context> make_tls_context(const IdentityKeyPair& identity) {
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                   ec);
  ctx->use_certificate_chain(asio::buffer(identity.cert_pem), ec);
  if (ec) panic("invalid self-signed identity certificate/key");
  ctx->use_private_key(asio::buffer(identity.key_pem), asio::ssl::context::pem, ec);
  if (ec) panic("invalid self-signed identity certificate/key");
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) panic("invalid self-signed identity certificate/key");
  // An idle connection gives its record buffers back until its next record: tens of KiB each, for every browser tab
  // and peer that keeps a connection open.
  SSL_CTX_set_mode(ctx->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return ctx;
}

asio::awaitable<std::expected<tray::PendingUpdate, std::string>> tray_check(std::string manifest_url) {
  auto found = co_await update::check_for_update(std::move(manifest_url), update::fetch_options_from_env());
  if (!found) co_return std::unexpected(std::move(found.error()));
  auto entry = std::make_shared<const UpdateEntry>(UpdateEntry{std::move(*found)});
  std::string version = entry->manifest.version;
  co_return tray::PendingUpdate{std::move(version), std::move(entry)};
}

// The tray applies what is pending when it is clicked: the same step as `update.apply`, which judges that entry
// newer again and lets one apply run at a time.
asio::awaitable<std::string> tray_apply(std::shared_ptr<AppState> state) {
  auto failure = co_await update::apply_pending_update(state);
  co_return std::move(failure.message);
}

// What the tray reaches of self-update: the state's manifest URL and pending update, the check and the apply.
tray::TrayUpdateHooks tray_update_hooks(std::shared_ptr<AppState> state) {
  tray::TrayUpdateHooks hooks;
  hooks.current_version = CORVANE_VERSION;
  hooks.manifest_url = [state]() -> std::optional<std::string> { return *state->update_manifest_url.lock(); };
  hooks.pending_update = [state]() -> std::optional<tray::PendingUpdate> {
    std::shared_ptr<const UpdateEntry> entry = *state->pending_update.lock();
    if (!entry) return std::nullopt;
    return tray::PendingUpdate{entry->manifest.version, entry};
  };
  hooks.store_pending_update = [state](tray::PendingUpdate found) {
    *state->pending_update.lock() = std::static_pointer_cast<const UpdateEntry>(found.entry);
  };
  hooks.is_newer_than_current = [](const std::string& version) { return update::is_newer_than_current(version); };
  hooks.check = [](std::string manifest_url) { return tray_check(std::move(manifest_url)); };
  hooks.apply = [state](tray::PendingUpdate) { return tray_apply(state); };
  hooks.on_pending_update_change = [state](std::function<void()> changed) {
    *state->pending_update_changed.lock() = std::move(changed);
  };
  return hooks;
}

// A self-update hands both ports to the new process, and takes them back when it does not come up.
asio::awaitable<void> pause_listeners(std::shared_ptr<HttpServer> plain, std::shared_ptr<HttpServer> tls) {
  co_await plain->pause_listening();
  co_await tls->pause_listening();
}

asio::awaitable<std::expected<void, std::string>> resume_listeners(std::shared_ptr<HttpServer> plain,
                                                                   std::shared_ptr<HttpServer> tls) {
  auto plain_back = co_await plain->resume_listening();
  auto tls_back = co_await tls->resume_listening();
  if (!plain_back) co_return plain_back;
  co_return tls_back;
}

struct ServerOutcome {
  bool tls = false;
  std::expected<void, std::string> result;
};

asio::awaitable<void> async_main() {
  auto ex = co_await asio::this_coro::executor;

  // 1. OpenSSL 3 is the process's one crypto provider; loading its TLS part up front makes a broken
  //    installation fail here rather than at the first connection.
  if (OPENSSL_init_ssl(0, nullptr) != 1) panic("the TLS crypto provider cannot be installed");

  // 2. Logging.
  auto logging = log::setup();
  if (logging.logs_dir) print("Logs: " + logging.logs_dir->string() + " (rotated daily)");

  // 3. Profile.
  if (auto profile = env::profile_from_env())
    print("Profile: " + *profile +
          " (separate identity/cache/logs/ports from the unprofiled default — see env_profile)");

  // 4-6. Ports and origins.
  std::uint16_t port = env::plain_port();
  auto origins = env::allowed_origins();
  if (!origins) panic(origins.error());
  print("Allowed origins: " + join(*origins, ", "));
  std::uint16_t tls_port = env::tls_port(port);

  // The service's folders and private files are its owner's alone; what an older build, a copy or a hand left
  // open is narrowed before anything is read from it. One line says so, whatever the count.
  auto tighten = [] { return env::tighten_private_files(); };
  auto tightened = co_await run_blocking(blocking_pool(), std::move(tighten));
  if (!tightened.empty())
    LOG_WARN(kMainLog, "tightened the permissions of private files open to other users",
             log::field("count", static_cast<long long>(tightened.size())),
             log::field("path", tightened.front().string()));

  // 7. Identity.
  auto data_root = env::data_root();
  auto extra_san = env::tls_extra_san();
  // Work handed to co_await is a named local: g++ 12 destroys a temporary closure in a co_await twice.
  auto load_identity = [data_root, extra_san] {
    auto lan = pick_lan_ipv4();
    return load_or_create_identity(data_root, extra_san, lan ? std::optional<std::string>(*lan) : std::nullopt);
  };
  IdentityKeyPair identity = co_await run_blocking(blocking_pool(), std::move(load_identity));

  // 8-9. Development mode and the pairing token.
  bool dev_mode = env::dev_mode();
  if (dev_mode) print("⚠ CORVANE_DEV_MODE=1 — pairing token is NOT being checked. Do not use on a shared network.");
  auto load_token = [data_root] { return load_or_create_pairing_token(data_root); };
  LoadedToken loaded = co_await run_blocking(blocking_pool(), std::move(load_token));
  auto pairing = std::make_unique<PairingState>(loaded.token, dev_mode);

  // 10. Banner. Remote install reads the token line and the first line's TLS port back: keep their forms.
  print("Corvane Local Adapter starting on ws://" + std::string(kLoopbackHost) + ":" + std::to_string(port) +
        "/ws (plain, loopback-only) and wss://0.0.0.0:" + std::to_string(tls_port) + "/ws (TLS, LAN-reachable)");
  print("Identity fingerprint: " + identity.fingerprint);
  std::string token = pairing->token();
  print("Pairing token: " + token + (loaded.reused ? " (reused from previous run)" : ""));
  print("Loopback authorization link: http://" + std::string(kLoopbackHost) + ":" + std::to_string(port) +
        "/pair?token=" + token);

  // 11.
  LOG_INFO(kMainLog, "adapter starting", log::field("pid", static_cast<long>(::getpid())), log::field("port", port),
           log::field("tls_port", tls_port), log::field("token_reused", loaded.reused),
           log::field("fingerprint", identity.fingerprint));

  // 12. TLS configuration.
  auto build_tls = [identity] { return make_tls_context(identity); };
  auto tls_context = co_await run_blocking(blocking_pool(), std::move(build_tls));

  // 13. Local network discovery. It lists interfaces and opens its socket: off the event loop. The banner says
  //     what actually stopped it, so a user can tell a missing LAN address from a port refused to us.
  auto start_mdns = [fingerprint = identity.fingerprint, tls_port] {
    return start_discovery(DiscoveryOptions{fingerprint, tls_port, {}, {}});
  };
  DiscoveryStart discovery = co_await run_blocking(blocking_pool(), std::move(start_mdns));
  if (discovery.handle && discovery.advertising)
    print("mDNS discovery: advertising + browsing");
  else if (discovery.handle)
    print("mDNS discovery: browsing only (" + discovery.reason + ")");
  else
    print("mDNS discovery: unavailable (" + discovery.reason + ")");

  // 14. Interrupted plans of a previous run, found before anything is served.
  auto scan_plans = [] { return load_pending_plans(); };
  auto pending_plans = co_await run_blocking(blocking_pool(), std::move(scan_plans));
  if (!pending_plans.empty()) {
    print("Found " + std::to_string(pending_plans.size()) +
          " interrupted plan(s) from a previous run — waiting for the Web App to resume or discard them.");
    LOG_WARN(kMainLog, "found interrupted execution plan(s) on startup", log::field("count", pending_plans.size()));
  }

  // 15-17. Channels, tables and the application state.
  auto notifications = std::make_shared<NotificationBroadcast>(kNotificationSlots);
  auto relay_ticket = std::make_shared<RelayTicketWatch>(std::optional<std::string>{});
  AppStateInit init;
  init.allowed_origins = *origins;
  init.identity = identity;
  init.pairing_token = token;
  init.dev_mode = dev_mode;
  init.log_filter = logging.handle;
  init.notifications = notifications;
  init.relay_ticket = relay_ticket;
  init.pending_plans = std::move(pending_plans);
  init.update_manifest_url = env::update_manifest_url();
  init.tls_port = tls_port;
  init.discovery = std::move(discovery.handle);
  pairing.reset();
  auto state = std::make_shared<AppState>(std::move(init));

  // 18. Relay tunnel. It holds the ticket watch's receiving end and the state only weakly: the watch closes, and the
  //     tunnel ends, once the state is gone.
  if (auto relay = relay_url_from_env()) {
    print("Relay tunnel: configured (" + scrub_url(*relay) +
          ") — waiting for a master-connected browser to deliver a tunnel ticket via mesh.connect_relay");
    auto relay_config = std::make_shared<RelayTunnelConfig>();
    relay_config->hooks = relay_bridge_hooks(state);
    RelayTunnelLink link{state->relay_ticket->subscribe(), state->relay_ticket, std::weak_ptr<ServiceState>(state)};
    asio::co_spawn(ex, relay_tunnel_loop(*relay, std::move(link), std::move(relay_config)), asio::detached);
  } else {
    print("Relay tunnel: not configured (CORVANE_RELAY_URL unset) — this Adapter will not attempt to dial the relay");
  }

  // 19. The tray, beside everything else; nothing waits for it.
  asio::co_spawn(asio::make_strand(ex),
                 tray::tray_task(tray::TrayConfig{.fingerprint = state->identity.fingerprint,
                                                  .pairing_code = token,
                                                  .port = port},
                                 tray_update_hooks(state)),
                 asio::detached);

  // 20. Routes and cross-origin layer, shared by both listeners. Each subsystem registers its own routes; the
  //     listeners know none by name.
  auto table = std::make_shared<RouteTable>();
  table->add("/healthz", "GET", healthz);
  table->add_blocking("/identity", "GET", identity_handler(state->identity));
  add_terminal_route(*table, state);  // /terminal
  add_file_routes(*table, state);  // /file, /upload, /mkdir, /archive
  add_ws_route(*table, state);     // /ws
  std::shared_ptr<const RouteTable> routes = std::move(table);
  auto cors = std::make_shared<const CorsLayer>(state->allowed_origins);
  // One throttle for both listeners: a source's failed token checks count wherever they were made.
  auto throttle = std::make_shared<AuthThrottle>();
  // The connections both listeners hold stay below the descriptor limit (raised at start), with room for files.
  const auto open_files = open_files_limit();
  const auto limits = connection_limits_for(open_files);
  LOG_INFO(kMainLog, "connection limits", log::field("open_files", open_files),
           log::field("plain", limits.plain.loopback), log::field("tls_loopback", limits.tls.loopback),
           log::field("tls_lan", limits.tls.remote), log::field("tls_per_address", limits.tls.per_remote_address));
  auto plain_server = std::make_shared<HttpServer>(
      ex, routes, cors, nullptr,
      HttpServer::Options{
          .name = "plain", .hosts = HostRule::loopback(port), .limits = limits.plain, .throttle = throttle});
  // Failed TLS handshakes of a LAN source: ten free, then refusals for 5 s, doubling up to two minutes.
  auto handshake_throttle = std::make_shared<AuthThrottle>(AuthThrottle::Limits{
      .free_failures = 10, .first_delay = std::chrono::seconds(5), .max_delay = std::chrono::seconds(120),
      .remote_spacing = std::chrono::milliseconds(0)});
  auto tls_server = std::make_shared<HttpServer>(
      ex, routes, cors, tls_context,
      HttpServer::Options{.name = "tls",
                          .hosts = HostRule::lan(tls_port, certificate_dns_names(state->identity.cert_pem)),
                          .limits = limits.tls,
                          .throttle = throttle,
                          .handshake_throttle = handshake_throttle});

  // 21. The plain listener binds before anything is served.
  auto plain_endpoint = tcp::endpoint(asio::ip::make_address_v4(kLoopbackHost), port);
  auto plain_acceptor = HttpServer::bind(ex, plain_endpoint);
  if (!plain_acceptor)
    panic("failed to bind " + std::string(kLoopbackHost) + ":" + std::to_string(port) + ": " + plain_acceptor.error());

  // 22. Two listeners for the stop signal: the plain server's own and the watcher that stops TLS.
  asio::co_spawn(ex, stop_on_signal(make_signal_listener(ex), plain_server), asio::detached);
  asio::co_spawn(ex, stop_on_signal(make_signal_listener(ex), tls_server), asio::detached);

  update::set_listener_control(std::make_shared<const update::ListenerControl>(update::ListenerControl{
      .close = [plain_server, tls_server] { return pause_listeners(plain_server, tls_server); },
      .reopen = [plain_server, tls_server] { return resume_listeners(plain_server, tls_server); },
      .health_port = port}));

  // 23. Serve both, joined; the first failure ends the process without waiting for the other.
  // Shared with the completion handlers: a server may finish after this sequence has ended.
  auto outcomes = std::make_shared<Channel<ServerOutcome>>();
  auto report = [outcomes](bool tls) {
    return [outcomes, tls](std::exception_ptr e, std::expected<void, std::string> r) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          r = std::unexpected(std::string(ex.what()));
        }
      }
      outcomes->send(ServerOutcome{tls, std::move(r)});
    };
  };
  asio::co_spawn(ex, plain_server->serve(std::move(*plain_acceptor)), report(false));
  asio::co_spawn(ex, tls_server->bind_and_serve(tcp::endpoint(asio::ip::address_v4::any(), tls_port)), report(true));
  for (int finished = 0; finished < 2; ++finished) {
    auto outcome = co_await outcomes->recv();
    if (!outcome) break;
    if (!outcome->result)
      panic(std::string("adapter server crashed: ") + (outcome->tls ? "wss://" : "plain ws://") +
            " adapter server crashed: " + outcome->result.error());
  }
  // The listeners go with the event loop: nothing may hold them past it (a process-wide holder would free their
  // strands after the loop's services are gone).
  update::set_listener_control(nullptr);

  // 24. Peers hear our goodbye now rather than forgetting us when their caches run out; the handle's stop joins
  //     the responder's thread, so it runs on the pool.
  auto stop_discovery = [state] { state->discovery.lock()->reset(); };
  co_await run_blocking(blocking_pool(), std::move(stop_discovery));
  // What was only counted so far is written before the log file closes.
  log::flush_tallies();
  LOG_INFO(kMainLog, "adapter shut down cleanly");
}

// Every connection holds a descriptor, and the soft limit a session starts with is commonly 1,024: a browser with
// many tabs or a large mesh would run the listeners out of descriptors long before anything else gives. The hard
// limit is what this process is allowed; the event loop (epoll) has no use for a small one.
void raise_open_files_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int run_main() {
  raise_open_files_limit();
  // One event-loop thread per core this process may use, and at least two so that one busy handler never stalls
  // every connection.
  const auto threads = static_cast<unsigned>(std::max<std::size_t>(2, usable_cores()));
  std::unique_ptr<asio::io_context> io_ptr;
  try {
    io_ptr = std::make_unique<asio::io_context>(static_cast<int>(threads));
  } catch (const std::exception&) {
    try {
      panic("Failed building the Runtime");
    } catch (const Panic&) {
      return kPanicExitStatus;
    }
  }
  auto& io = *io_ptr;
  std::exception_ptr failure;
  asio::co_spawn(io, async_main(), [&failure, &io](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { io.run(); });
  io.run();
  for (auto& w : workers) w.join();
  // SSH connection threads are not the runtime's: they are stopped here, before the event loop they post to is
  // destroyed and before the exit handlers free libssh's and OpenSSL's global state under them. One stuck in a
  // system call past the wait keeps the process from running those handlers at all.
  const bool drivers_ended = ssh_stop_all_drivers(kDriverStopWait);
  stop_blocking_pool();
  if (!drivers_ended) {
    LOG_WARN(kMainLog, "ssh connection threads still running at exit; leaving without exit handlers",
             log::field("threads", static_cast<long long>(ssh_driver_threads())));
    log::flush_tallies();
    std::fflush(nullptr);
    std::_Exit(failure ? kPanicExitStatus : 0);
  }
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const Panic&) {
      return kPanicExitStatus;  // logged and reported where it happened
    } catch (const std::exception& e) {
      LOG_ERROR("corvane_adapter::logging", "PANIC: " + std::string(e.what()));
      std::fprintf(stderr, "corvane-adapter panicked: %s\n", e.what());
      return kPanicExitStatus;
    }
  }
  return 0;
}

}  // namespace

}  // namespace corvane

// What "--version" prints is what a self-update compares.
static_assert(corvane::update::kCurrentVersion == std::string_view(CORVANE_VERSION));

int main(int argc, char** argv) {
  // Asked by a self-update of the executable it just downloaded, before anything of a service starts: no logging, no
  // profile, no listener, whatever the environment holds.
  if (argc >= 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("corvane-adapter %s\n", CORVANE_VERSION);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // A client that goes away mid-write must not kill the service.
  std::signal(SIGPIPE, SIG_IGN);
  // Large buffers (a big folder's answer, its records) are mapped and returned to the system when freed. By default
  // the allocator raises this threshold to the largest block freed so far, after which such buffers come from the
  // heap of whichever thread ran the request and stay resident there: a few listings of a huge folder on different
  // threads kept several hundred MB. A fixed value also stops the allocator's own trimming from adapting.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Fixing that threshold also fixes the trim threshold at its 128 KiB default, so every freed MiB buffer at the top
  // of a heap went back to the system and was faulted in again by the next one (an upload's every chunk).
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  return corvane::run_main();
}
