/*
 * Tests the relay client against the Node test relay and hand-made peers. It covers URL building
 * and parsing, backoff and burst arithmetic, bridge-ticket matching, TLS checks and pins, the
 * WebSocket close handshake, and the tunnel loop. Fixture wires a ticket watch, a service state
 * and a tunnel config whose sleep only records delays and whose hooks judge tickets and hand out
 * recording sessions. Runtime runs spawned coroutines on three threads. Tests push tickets and
 * control calls at the relay, then poll its state JSON with eventually, since every effect arrives
 * asynchronously.
 */
#include "mesh/relay_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/test_relay.hpp"
#include "temp_dir.hpp"
#include "async/channel.hpp"

namespace corvane {
namespace relay_client_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::TestRelay;

// check_ticket treats this fingerprint as this Adapter's, and ticket_for puts it in unless told
// otherwise.
constexpr const char* kFingerprint = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// A ticket text the test relay reads the fingerprint from: an envelope whose payload names the Adapter. The
// signature is never checked here; the hooks judge tickets.
std::string ticket_for(const std::string& session, const std::string& fingerprint = kFingerprint,
                       const std::string& role = "adapter") {
  boost::json::object payload{{"sessionId", session}, {"accountId", 7},        {"adapterFingerprint", fingerprint},
                              {"role", role},         {"purpose", "rpc"},      {"issuedAt", 1},
                              {"expiresAt", 4102444800}};
  // The payload is serialized JSON nested as a string inside the envelope's JSON, not an object,
  // so readers parse twice.
  boost::json::object envelope{{"payload", boost::json::serialize(payload)}, {"signature", std::string(128, 'a')}};
  return boost::json::serialize(envelope);
}

boost::json::value relay_state(const TestRelay& relay) { return boost::json::parse(relay.state()); }

// Any missing key, non-object step or non-integer value reads as 0, so a counter the relay has not
// created yet compares equal to zero. For example, openTunnels for a fingerprint before its first
// tunnel gives 0.
std::int64_t number_at(const boost::json::value& v, std::initializer_list<const char*> path) {
  const boost::json::value* at = &v;
  for (const char* key : path) {
    if (!at->is_object()) return 0;
    auto* next = at->as_object().if_contains(key);
    if (!next) return 0;
    at = next;
  }
  return at->is_int64() ? at->as_int64() : 0;
}

// Waits for `done` with an upper bound; the bound is never the expected timing.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // relay_state and .at() throw while the state lacks a key; such a throw counts as "not yet"
  // rather than failing the test.
  auto holds = [&] {
    try {
      return done();
    } catch (const std::exception&) {
      return false;  // not there yet
    }
  };
  // Polls every 10 ms. Used with EXPECT_FALSE, it instead checks that a condition stays untrue for
  // the whole limit.
  while (std::chrono::steady_clock::now() < deadline) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last check after the deadline, so a condition that turns true during the final sleep still
  // counts.
  return holds();
}

// A small runtime, as the service's: tasks are spawned onto it and the test waits on their effects.
class Runtime {
 public:
  // The work guard keeps run() from returning while no task is queued, so the three threads stay
  // up between spawns.
  Runtime() : work_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Runtime() {
    // stop() makes run() return in spite of the guard; without it the joins would wait forever.
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Each call makes a new strand: the handlers of one spawned task never run at the same time,
  // while separate tasks may run in parallel.
  asio::any_io_executor strand() { return asio::make_strand(io_); }

 private:
  // Declared before work_ and threads_, which use it, so it is built first and destroyed last; the
  // hint 3 matches the thread count.
  asio::io_context io_{3};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// Session coroutines write this on runtime threads while the test thread reads it, so messages is
// guarded by mutex and copy() hands out a snapshot.
struct Received {
  std::mutex mutex;
  std::vector<WsMessage> messages;
  std::atomic<bool> ended{false};
  std::vector<WsMessage> copy() {
    std::lock_guard lock(mutex);
    return messages;
  }
};

// The bridge session the hooks hand out: records what arrives and sends `replies` at once.
WsSessionRun recording_session(std::shared_ptr<Received> received, std::vector<WsMessage> replies) {
  // The replies go out before anything is read, so they reach the relay's party whatever it sends;
  // the second sender is unused.
  return [received, replies](Sender<WsMessage> out, Sender<WsMessage>, Receiver<WsMessage> in) -> asio::awaitable<void> {
    for (const auto& r : replies) out.send(r);
    for (;;) {
      auto m = co_await in.recv();
      // A closed input or a Close message ends the loop. The Close itself is not recorded, and
      // ended is set afterwards.
      if (!m || m->kind == WsMessage::Kind::Close) break;
      std::lock_guard lock(received->mutex);
      received->messages.push_back(std::move(*m));
    }
    received->ended = true;
  };
}

struct Fixture {
  // The watch starts with no ticket, so a started tunnel loop waits until a test sends one.
  std::shared_ptr<RelayTicketWatch> tickets = std::make_shared<RelayTicketWatch>(std::optional<std::string>{});
  std::shared_ptr<ServiceState> service =
      std::make_shared<ServiceState>(log::LogFilterHandle{}, tickets, nullptr, std::nullopt, 0);
  std::shared_ptr<RelayTunnelConfig> config = std::make_shared<RelayTunnelConfig>();
  std::mutex delays_mutex;
  std::vector<std::chrono::milliseconds> delays;
  std::atomic<int> checks{0};
  std::shared_ptr<Received> received = std::make_shared<Received>();

  Fixture() {
    // Draws near 1 put each backoff delay at the top of its range, so the recorded delays are 499
    // ms and then 999 ms, as the tunnel test expects.
    config->uniform = [] { return 0.9999; };
    // Delays are recorded, not waited out.
    config->sleep = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      {
        std::lock_guard lock(delays_mutex);
        delays.push_back(d);
      }
      co_return;
    };
    // Counts each ticket handed over, unwraps the payload from its envelope, and lets
    // match_bridge_ticket decide with kFingerprint as this Adapter's. A ticket lacking a field
    // makes at() throw inside the hook.
    config->hooks.check_ticket = [this](const std::string& ticket, const std::string& session) {
      ++checks;
      auto envelope = boost::json::parse(ticket).as_object();
      auto payload = boost::json::parse(envelope.at("payload").as_string()).as_object();
      return match_bridge_ticket(payload.at("role").as_string(), payload.at("sessionId").as_string(),
                                 payload.at("adapterFingerprint").as_string(), session, kFingerprint);
    };
    // Every accepted bridge gets a session that sends text A, then three binary bytes B, NUL and
    // 0xff (the length argument keeps the NUL), then text C.
    config->hooks.session = [this](const std::string&) {
      return recording_session(received, {WsMessage{WsMessage::Kind::Text, "A"},
                                          WsMessage{WsMessage::Kind::Binary, std::string("B\0\xff", 3)},
                                          WsMessage{WsMessage::Kind::Text, "C"}});
    };
    config->tunnel_options.connect_limit = 2s;
    config->bridge_options.connect_limit = 2s;
  }

  std::vector<std::chrono::milliseconds> recorded_delays() {
    std::lock_guard lock(delays_mutex);
    return delays;
  }

  void start_tunnel(Runtime& rt, const std::string& base_url, std::atomic<bool>* ended = nullptr) {
    // The link subscribes to the watch here, before the loop starts, and is built with the watch
    // and the service as well.
    RelayTunnelLink link{tickets->subscribe(), tickets, service};
    auto loop = relay_tunnel_loop(base_url, std::move(link), config);
    // The completion handler sets *ended however the loop finishes, by return or by exception, so
    // ended must outlive the loop.
    asio::co_spawn(rt.strand(), std::move(loop), [ended](std::exception_ptr) {
      if (ended) *ended = true;
    });
  }
};

// "connected", or why not.
asio::awaitable<void> try_connect(std::string url, WsClientOptions options,
                                  std::shared_ptr<std::promise<std::string>> result) {
  auto conn = co_await ws_connect(std::move(url), std::move(options));
  result->set_value(conn ? std::string("connected") : conn.error());
}

// A certificate authority and two server certificates it signed: one for 127.0.0.1, one for another name; each
// also in DER, as a pin compares it.
bool make_relay_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d +
      "'\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=corvane-relay-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign 2>/dev/null\n"
      "echo subjectAltName=IP:127.0.0.1 > good.ext\n"
      "echo subjectAltName=DNS:other.test > wrong.ext\n"
      "for name in good wrong; do\n"
      "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $name.key -out $name.csr "
      "-subj /CN=relay 2>/dev/null\n"
      "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem -days 2 "
      "-extfile $name.ext 2>/dev/null\n"
      "  openssl x509 -in $name.pem -outform DER -out $name.der\n"
      "done\n";
  std::ofstream(dir / "make-certs.sh") << script;
  return std::system(("sh '" + d + "/make-certs.sh'").c_str()) == 0;
}

// Reads the whole file as bytes. A file that cannot be opened gives an empty string, which the pin
// case asserts against.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(WsClientTls, ChecksTheChainAndTheNameOrElseTheCallersPin) {
  testing::TempDir dir;
  ASSERT_TRUE(make_relay_certificates(dir.path()));
  enum Pin { kNoPin, kPinServed, kPinOther };
  // The last two cases show that a caller's pin decides alone: it admits a certificate with the
  // wrong name whose CA was not given, and it refuses one whose CA was given and whose name
  // matches.
  struct Case {
    const char* name;
    const char* served;
    bool trust_ca;
    Pin pin;
    bool connects;
  } cases[] = {
      {"signed by a trusted authority, for this address", "good", true, kNoPin, true},
      {"authority unknown to the system's store", "good", false, kNoPin, false},
      {"trusted authority, another name", "wrong", true, kNoPin, false},
      {"another name, but the caller's pin matches", "wrong", false, kPinServed, true},
      {"trusted and named, but the caller pins another certificate", "good", true, kPinOther, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string served = c.served;
    // Each case gets a relay of its own, serving that case's key and certificate over wss.
    TestRelay relay({}, testing::TestRelayTls{(dir.path() / (served + ".key")).string(),
                                               (dir.path() / (served + ".pem")).string()});
    Runtime rt;
    WsClientOptions o;
    o.connect_limit = 5s;
    if (c.trust_ca) o.ca_file = (dir.path() / "ca.pem").string();
    if (c.pin != kNoPin) {
      // kPinOther pins the DER of the certificate not being served: wrong when good is served,
      // otherwise good.
      const std::string pinned = file_bytes(dir.path() / ((c.pin == kPinServed ? served : std::string(served == "good" ? "wrong" : "good")) + ".der"));
      ASSERT_FALSE(pinned.empty());
      o.verify_certificate = [pinned](std::string_view der) { return der == pinned; };
    }
    auto result = std::make_shared<std::promise<std::string>>();
    auto fut = result->get_future();
    const std::string url = tunnel_url(relay.base_url(), ticket_for("tls"));
    asio::co_spawn(rt.strand(), try_connect(url, o, result), asio::detached);
    // The 20 s bound is above the 5 s connect limit, so a refusal arrives before the wait gives
    // up.
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    const auto got = fut.get();
    EXPECT_EQ(got == "connected", c.connects) << got;
    // The URL carries a ticket, and neither the word ticket nor the ticket's contents may appear
    // in an error text.
    EXPECT_EQ(got.find("ticket"), std::string::npos) << got;
    EXPECT_EQ(got.find("payload"), std::string::npos) << got;
  }
}

// Tickets are escaped byte by byte with upper-case hex, everything but letters and digits, even
// "-", "_", "." and "~". So é becomes %C3%A9, from its two UTF-8 bytes.
TEST(RelayUrls, TicketsArePercentEncodedByteByByte) {
  struct Case {
    std::string ticket;
    std::string encoded;
  } cases[] = {
      {R"({"a": "b c"})", "%7B%22a%22%3A%20%22b%20c%22%7D"},
      {"-_.~", "%2D%5F%2E%7E"},
      {"Az09", "Az09"},
      {"\xc3\xa9/+?&=#%", "%C3%A9%2F%2B%3F%26%3D%23%25"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bridge_url("wss://relay.example", "s-1", c.ticket), "wss://relay.example/bridge/s-1?ticket=" + c.encoded);
    EXPECT_EQ(tunnel_url("wss://relay.example", c.ticket), "wss://relay.example/tunnel?ticket=" + c.encoded);
  }
  // An empty base URL gives a path alone; the session id goes in as it came.
  EXPECT_EQ(tunnel_url("", "x"), "/tunnel?ticket=x");
  EXPECT_EQ(bridge_url("ws://h:1", "abc_DEF-9", "t"), "ws://h:1/bridge/abc_DEF-9?ticket=t");
}

TEST(RelayBackoff, DelaysStayWithinTheirBounds) {
  struct Case {
    std::uint32_t attempt;
    double u;
    long long ms;
  } cases[] = {
      {0, 0.0, 50},        {0, 0.05, 50},      {0, 0.5, 250},       {0, 0.99999, 499},   {1, 0.99999, 999},
      {1, 0.0, 50},        {5, 0.99999, 15999}, {6, 0.99999, 29999}, {6, 0.5, 15000},    {10, 0.99999, 29999},
      {11, 0.99999, 29999}, {UINT32_MAX, 0.99999, 29999}, {UINT32_MAX, 0.0, 50}, {0, 1.0, 499},
  };
  for (const auto& c : cases)
    EXPECT_EQ(reconnect_delay(c.attempt, c.u).count(), c.ms) << "attempt " << c.attempt << " u " << c.u;
}

TEST(RelayBackoff, AttemptsOnlyGrow) {
  double u = 0.99999;
  // u is read through the reference on every next(), so the change at the end takes effect without
  // a new backoff.
  ReconnectBackoff backoff([&u] { return u; });
  std::vector<long long> got;
  for (int i = 0; i < 8; ++i) got.push_back(backoff.next().count());
  // Each step doubles until 29999, where the eighth call stays; attempts() counts every call.
  EXPECT_EQ(got, (std::vector<long long>{499, 999, 1999, 3999, 7999, 15999, 29999, 29999}));
  EXPECT_EQ(backoff.attempts(), 8u);
  u = 0.0;
  EXPECT_EQ(backoff.next().count(), 50);
}

// More than the limit within the window is a burst; refusals spread wider than the window never are.
TEST(RelayControlFrames, ABurstIsMoreThanTheLimitWithinTheWindow) {
  using Clock = ControlFrameBurst::Clock;
  const auto t0 = Clock::time_point{} + std::chrono::hours(1);
  // Refusals at 0, 1 and 2 s are allowed; the fourth, at 3 s, makes four within 10 s and is a
  // burst.
  ControlFrameBurst burst(3, std::chrono::seconds(10));
  EXPECT_FALSE(burst.refuse(t0));
  EXPECT_FALSE(burst.refuse(t0 + 1s));
  EXPECT_FALSE(burst.refuse(t0 + 2s));
  EXPECT_TRUE(burst.refuse(t0 + 3s));
  ControlFrameBurst spread(3, std::chrono::seconds(10));
  // Refusals 4 s apart put at most three in any 10 s window, so none of a hundred is a burst.
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(spread.refuse(t0 + std::chrono::seconds(4 * i))) << i;
}

TEST(RelayBridgeTicket, OnlyTheAdapterSideOfThisSessionForThisAdapterIsDialled) {
  const std::string me = kFingerprint;
  const std::string other = "sha256:2222";
  // Only role "adapter" (case counts), session s1 and this Adapter's fingerprint together are
  // accepted; a refusal reports the ticket's own session and fingerprint.
  struct Case {
    std::string role, ticket_session, ticket_fp;
    bool accepted;
  } cases[] = {
      {"adapter", "s1", me, true},
      {"client", "s1", me, false},
      {"adapter", "s2", me, false},
      {"adapter", "s1", other, false},
      {"Adapter", "s1", me, false},
  };
  for (const auto& c : cases) {
    auto v = match_bridge_ticket(c.role, c.ticket_session, c.ticket_fp, "s1", me);
    EXPECT_EQ(v.kind == BridgeTicketVerdict::Kind::Accepted, c.accepted) << c.role << " " << c.ticket_session;
    if (!c.accepted) {
      EXPECT_EQ(v.ticket_session_id, c.ticket_session);
      EXPECT_EQ(v.ticket_fingerprint, c.ticket_fp);
    }
  }
}

// The scheme is read without regard to letter case, ports default to 80 and 443, IPv6 brackets are
// stripped, and an empty path becomes "/" ahead of the query. Relative URLs, other schemes, user
// info, port 0 or a port above 65535, a space, and an empty host are refused.
TEST(WsClientUrl, ReadsWsAndWssUrls) {
  struct Case {
    std::string url;
    bool ok;
    bool tls;
    std::string host;
    int port;
    std::string target;
  } cases[] = {
      {"ws://127.0.0.1:9000/tunnel?ticket=x", true, false, "127.0.0.1", 9000, "/tunnel?ticket=x"},
      {"wss://relay.example/bridge/a?ticket=y", true, true, "relay.example", 443, "/bridge/a?ticket=y"},
      {"WS://[::1]:81", true, false, "::1", 81, "/"},
      {"ws://h?q=1", true, false, "h", 80, "/?q=1"},
      {"/tunnel?ticket=x", false, false, "", 0, ""},
      {"http://h/", false, false, "", 0, ""},
      {"ws://user@h/", false, false, "", 0, ""},
      {"ws://h:0/", false, false, "", 0, ""},
      {"ws://h:70000/", false, false, "", 0, ""},
      {"ws://h/a b", false, false, "", 0, ""},
      {"ws:///x", false, false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto got = parse_ws_url(c.url);
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (!got) {
      // A refusal's error text must not contain the word ticket, since the URL carries one.
      EXPECT_EQ(got.error().find("ticket"), std::string::npos) << got.error();
      continue;
    }
    EXPECT_EQ(got->tls, c.tls) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->target, c.target) << c.url;
  }
  // scrub_url replaces the values of ticket and token, and leaves other parameters and URLs
  // without parameters alone.
  EXPECT_EQ(scrub_url("ws://h/tunnel?ticket=%7Bsecret&x=1&token=abc"), "ws://h/tunnel?ticket=REDACTED&x=1&token=REDACTED");
  EXPECT_EQ(scrub_url("wss://relay.example"), "wss://relay.example");
}

TEST(WsClient, PlainWsGoesOnlyToTheLoopback) {
  Runtime rt;
  auto result = std::make_shared<std::promise<std::string>>();
  auto fut = result->get_future();
  WsClientOptions o;
  o.connect_limit = 2s;
  // A TEST-NET address: refused before anything is sent.
  asio::co_spawn(rt.strand(), try_connect("ws://192.0.2.1:80/x?ticket=secret", o, result), asio::detached);
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  auto error = fut.get();
  // The refusal comes before any connection, and its text names the loopback rule without the
  // ticket value.
  EXPECT_NE(error.find("only used to the loopback"), std::string::npos) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos);
}

// A WebSocket peer on a raw socket, so the test sees exactly which frames reach it and how the connection ends: it
// answers the upgrade, then sends binary frames without pause until the client begins to close, and records each
// frame the client sends. Its close answer follows the frame it was writing; one that never answers stops sending and
// keeps the connection open.
class FloodingPeer {
 public:
  struct Frame {
    int opcode = 0;
    std::string payload;
  };

  // Binds the loopback with port 0 so the system picks a port, then reads it back. On any failure
  // port_ stays 0 and no thread starts, which the test checks.
  explicit FloodingPeer(bool answers_close) : answers_close_(answers_close) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return;
    port_ = ntohs(at.sin_port);
    reader_ = std::thread([this] { serve(); });
  }
  // Shutting down both sockets wakes a thread blocked in accept4, recv or send, so the joins below
  // return; the descriptors are closed only after both threads are done.
  ~FloodingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (flooder_.joinable()) flooder_.join();
    if (conn_ >= 0) ::close(conn_);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  // ended_ is set on every way out of serve, so this also returns when no connection was ever
  // made.
  bool wait_ended(std::chrono::seconds limit) { return ended_future_.wait_for(limit) == std::future_status::ready; }
  // After `wait_ended`: the client's frames up to its close frame, without pings and pongs.
  const std::vector<Frame>& frames() const { return frames_; }
  std::uint64_t flooded() const { return flooded_; }

 private:
  bool read_exact(char* to, std::size_t n) {
    while (n > 0) {
      auto got = ::recv(conn_, to, n, 0);
      if (got <= 0) return false;
      to += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  bool send_all(const char* from, std::size_t n) {
    while (n > 0) {
      // MSG_NOSIGNAL turns a write to a reset connection into an error instead of SIGPIPE.
      auto put = ::send(conn_, from, n, MSG_NOSIGNAL);
      if (put <= 0) return false;
      from += put;
      n -= static_cast<std::size_t>(put);
    }
    return true;
  }

  void serve() {
    conn_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn_ < 0) return ended_.set_value();
    // The loop below reads the upgrade one byte at a time, so it stops exactly at the blank line
    // and leaves the client's first frame in the socket for the frame loop.
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(conn_, &c, 1, 0) == 1) head += c;
    const std::string name = "Sec-WebSocket-Key: ";
    const auto at = head.find(name);
    if (at == std::string::npos) return ended_.set_value();
    // The accept value is the base64 of the SHA-1 of the client's key followed by the protocol's
    // fixed string. The 20 digest bytes encode to 28 characters, and the zeroed buffer ends the
    // text.
    const std::string key =
        head.substr(at + name.size(), head.find("\r\n", at) - at - name.size()) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64] = {};
    ::EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    const std::string answer = std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n") +
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: " + reinterpret_cast<char*>(accept) +
                               "\r\n\r\n";
    if (!send_all(answer.data(), answer.size())) return ended_.set_value();
    // The flood starts only after the 101 answer is fully written, so the handshake's bytes are
    // never mixed with frames.
    flooder_ = std::thread([this] { flood(); });
    for (;;) {
      unsigned char h[2];
      if (!read_exact(reinterpret_cast<char*>(h), 2)) break;
      // A length of 126 means a 2-byte big-endian length follows, and 127 means an 8-byte one; for
      // example, bytes 0x01 0x00 give 256.
      std::uint64_t n = h[1] & 0x7f;
      if (n >= 126) {
        unsigned char ext[8];
        const std::size_t width = n == 126 ? 2 : 8;
        if (!read_exact(reinterpret_cast<char*>(ext), width)) break;
        n = 0;
        for (std::size_t i = 0; i < width; ++i) n = n << 8 | ext[i];
      }
      unsigned char mask[4] = {};
      // Client frames carry the mask bit. Without it the mask stays zero, and the XOR below leaves
      // the payload as it is.
      if ((h[1] & 0x80) && !read_exact(reinterpret_cast<char*>(mask), 4)) break;
      Frame f{h[0] & 0x0f, std::string(n, '\0')};
      if (!read_exact(f.payload.data(), n)) break;
      for (std::size_t i = 0; i < n; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
      const bool close = f.opcode == 8;
      // Pings and pongs (opcodes 9 and 10) are left out of the record; the close frame (opcode 8)
      // is kept and ends reading.
      if (f.opcode != 9 && f.opcode != 10) frames_.push_back(std::move(f));
      if (close) break;
    }
    // The flooder is joined before ended_ is set, so any close answer has been sent by the time
    // wait_ended returns.
    closing_ = true;
    if (flooder_.joinable()) flooder_.join();
    ended_.set_value();
  }

  void flood() {
    // Binary, with the largest 16-bit length.
    std::string frame = {static_cast<char>(0x82), 126, static_cast<char>(0xff), static_cast<char>(0xff)};
    frame += std::string(65535, 'x');
    while (!closing_) {
      if (!send_all(frame.data(), frame.size())) return;
      // Counts bytes written, 65539 per frame; the client side polls this to see the flood stall.
      flooded_ += frame.size();
    }
    if (!answers_close_) return;
    // A close frame with a two-byte payload holding code 1000; writing is then shut down so the
    // client reads end of stream.
    const char close[4] = {static_cast<char>(0x88), 2, 0x03, static_cast<char>(0xe8)};
    send_all(close, sizeof close);
    ::shutdown(conn_, SHUT_WR);
  }

  bool answers_close_;
  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  std::thread reader_;
  std::thread flooder_;
  std::atomic<bool> closing_{false};
  std::atomic<std::uint64_t> flooded_{0};
  std::vector<Frame> frames_;
  std::promise<void> ended_;
  std::future<void> ended_future_ = ended_.get_future();
};

// Sends one message and returns with input unread: more has come than the client's inbound queue holds.
asio::awaitable<void> say_last_and_leave(std::string url, const FloodingPeer* peer,
                                         std::shared_ptr<std::promise<std::string>> result) {
  WsClientOptions o;
  o.connect_limit = 5s;
  auto conn = co_await ws_connect(std::move(url), std::move(o));
  if (!conn) {
    result->set_value(conn.error());
    co_return;
  }
  auto run = [peer](Sender<WsMessage> out, Sender<WsMessage>, Receiver<WsMessage> in) -> asio::awaitable<void> {
    co_await in.recv();
    // Until the peer's sending stalls: every buffer between the two is full.
    asio::steady_timer wait(co_await asio::this_coro::executor);
    // Five unchanged readings in a row, about 100 ms without progress, count as the stall.
    for (std::uint64_t seen = 0, still = 0; still < 5;) {
      wait.expires_after(20ms);
      co_await wait.async_wait(asio::use_awaitable);
      const auto now = peer->flooded();
      still = now == seen ? still + 1 : 0;
      seen = now;
    }
    out.send(WsMessage{WsMessage::Kind::Text, "last"});
  };
  co_await run_ws_client(*conn, std::move(run));
  result->set_value("ended");
}

// A function that returns while the peer is still sending: what it queued last goes out, then the close handshake,
// the peer's unread frames read and dropped. A bare close with input unread resets the connection, and a peer (a
// relay) that meets the reset may lose the last message before reading it. A peer that never answers the close
// still lets the connection end.
TEST(WsClient, AFunctionThatReturnsEndsWithTheCloseHandshakeAfterItsLastMessage) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the peer answers the close" : "the peer never answers the close");
    FloodingPeer peer(answers);
    ASSERT_NE(peer.port(), 0);
    Runtime rt;
    auto result = std::make_shared<std::promise<std::string>>();
    auto fut = result->get_future();
    asio::co_spawn(rt.strand(),
                   say_last_and_leave("ws://127.0.0.1:" + std::to_string(peer.port()) + "/", &peer, result),
                   asio::detached);
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(fut.get(), "ended");
    ASSERT_TRUE(peer.wait_ended(20s));
    const auto& frames = peer.frames();
    // Exactly two frames, the queued text first and then the close, so nothing was lost and
    // nothing was sent after the close.
    ASSERT_EQ(frames.size(), 2u) << "the peer saw no close frame";
    EXPECT_EQ(frames[0].opcode, 1);
    EXPECT_EQ(frames[0].payload, "last");
    EXPECT_EQ(frames[1].opcode, 8);
    ASSERT_GE(frames[1].payload.size(), 2u);
    // The close code is the first two payload bytes, big-endian; 1000 is a normal close.
    const auto code = static_cast<unsigned char>(frames[1].payload[0]) << 8 |
                      static_cast<unsigned char>(frames[1].payload[1]);
    EXPECT_EQ(code, 1000);
  }
}

TEST(RelayTunnel, WaitsForATicketThenConnectsAndReconnectsWithoutLoweringTheDelay) {
  TestRelay relay;
  Fixture f;
  Runtime rt;
  f.start_tunnel(rt, relay.base_url());
  // No ticket: no attempt, however long it waits.
  EXPECT_FALSE(eventually([&] { return number_at(relay_state(relay), {"tunnelUpgrades"}) > 0; }, 300ms));
  EXPECT_FALSE(f.service->relay_connected.load());

  const std::string ticket = ticket_for("tunnel");  // quotes, braces and more that must survive the URL
  f.tickets->send(ticket);
  ASSERT_TRUE(eventually([&] { return number_at(relay_state(relay), {"openTunnels", kFingerprint}) == 1; }));
  EXPECT_TRUE(eventually([&] { return f.service->relay_connected.load(); }));
  auto state = relay_state(relay);
  // The relay saw the ticket text byte for byte, so its quotes and braces survived the URL
  // encoding.
  EXPECT_EQ(state.at("tunnelTickets").as_array().at(0).as_string(), ticket);

  // The relay drops it: lost, reconnected after the first delay.
  relay.control("drop", R"({"fingerprint":")" + std::string(kFingerprint) + R"("})");
  ASSERT_TRUE(eventually([&] { return number_at(relay_state(relay), {"tunnelOpens"}) == 2; }));
  ASSERT_TRUE(eventually([&] { return number_at(relay_state(relay), {"openTunnels", kFingerprint}) == 1; }));
  // Once more: the second delay is longer although a connection succeeded in between.
  relay.control("drop", R"({"fingerprint":")" + std::string(kFingerprint) + R"("})");
  ASSERT_TRUE(eventually([&] { return number_at(relay_state(relay), {"tunnelOpens"}) == 3; }));
  auto delays = f.recorded_delays();
  ASSERT_GE(delays.size(), 2u);
  // With uniform at 0.9999 the first delay is 499 and the second 999: the success in between did
  // not send the backoff back to its first step.
  EXPECT_EQ(delays[0].count(), 499);
  EXPECT_EQ(delays[1].count(), 999);
}

TEST(RelayTunnel, EndsWhenTheTicketWatchCloses) {
  Fixture f;
  Runtime rt;
  std::atomic<bool> ended{false};
  f.start_tunnel(rt, "ws://127.0.0.1:1", &ended);
  EXPECT_FALSE(eventually([&] { return ended.load(); }, 100ms));
  // Once the fixture lets go of its service and ticket watch, the loop must finish on its own.
  f.service.reset();
  f.tickets.reset();
  EXPECT_TRUE(eventually([&] { return ended.load(); }));
}

TEST(RelayTunnel, BridgeFramesCrossUnchangedAndInOrderBothWays) {
  TestRelay relay;
  Fixture f;
  Runtime rt;
  f.start_tunnel(rt, relay.base_url());
  f.tickets->send(ticket_for("tunnel"));
  ASSERT_TRUE(eventually([&] { return number_at(relay_state(relay), {"openTunnels", kFingerprint}) == 1; }));

  // The waiting party speaks first, as a browser's hello would; its frames wait at the relay for the pairing.
  relay.control("party", R"({"sessionId":"s1","send":[{"binary":false,"base64":")" + std::string("aGVsbG8=") +
                             R"("},{"binary":true,"base64":"AAEC/w=="},{"binary":false,"base64":"dGhpcmQ="}]})");
  // The announcement carries a bridge ticket for s1 that check_ticket accepts, so the client dials
  // the bridge and the relay pairs it with the waiting party.
  relay.control("announce", R"({"fingerprint":")" + std::string(kFingerprint) + R"(","sessionId":"s1","ticket":)" +
                                boost::json::serialize(boost::json::value(ticket_for("s1"))) + "}");
  ASSERT_TRUE(eventually([&] { return f.received->copy().size() == 3; }));
  auto got = f.received->copy();
  EXPECT_EQ(got[0].kind, WsMessage::Kind::Text);
  EXPECT_EQ(got[0].data, "hello");
  EXPECT_EQ(got[1].kind, WsMessage::Kind::Binary);
  EXPECT_EQ(got[1].data, std::string("\x00\x01\x02\xff", 4));
  EXPECT_EQ(got[2].kind, WsMessage::Kind::Text);
  EXPECT_EQ(got[2].data, "third");

  // The session's replies reach the party in order; the base64 here is the relay's encoding of
  // them.
  ASSERT_TRUE(eventually([&] { return relay_state(relay).at("parties").at("s1").at("received").as_array().size() == 3; }));
  auto party = relay_state(relay).at("parties").at("s1").at("received").as_array();
  EXPECT_EQ(party[0].at("binary").as_bool(), false);
  EXPECT_EQ(party[0].at("base64").as_string(), "QQ==");  // "A"
  EXPECT_EQ(party[1].at("binary").as_bool(), true);
  EXPECT_EQ(party[1].at("base64").as_string(), "QgD/");  // "B\0\xff"
  EXPECT_EQ(party[2].at("binary").as_bool(), false);
  EXPECT_EQ(party[2].at("base64").as_string(), "Qw==");  // "C"
  // Only the bridge ticket went through check_ticket.
  EXPECT_EQ(f.checks.load(), 1);
}

TEST(RelayTunnel, RefusedTicketsAndOddFramesDialNothingAndKeepTheTunnel) {
  TestRelay relay;
  Fixture f;
  Runtime rt;
  f.start_tunnel(rt, relay.base_url());
  f.tickets->send(ticket_for("tunnel"));
  ASSERT_TRUE(eventually([&] { return number_at(relay_state(relay), {"openTunnels", kFingerprint}) == 1; }));
  auto announce = [&](const std::string& session, const std::string& ticket) {
    relay.control("announce", R"({"fingerprint":")" + std::string(kFingerprint) + R"(","sessionId":")" + session +
                                  R"(","ticket":)" + boost::json::serialize(boost::json::value(ticket)) + "}");
  };
  auto raw = [&](const std::string& text) {
    relay.control("announce", R"({"fingerprint":")" + std::string(kFingerprint) + R"(","raw":)" +
                                  boost::json::serialize(boost::json::value(text)) + "}");
  };
  // The hook refuses each of these: a client-role ticket, another Adapter's fingerprint, and a
  // ticket for a session other than the announced one.
  announce("s-client", ticket_for("s-client", kFingerprint, "client"));
  announce("s-other", ticket_for("s-other", "sha256:2222"));
  announce("s-shifted", ticket_for("another-session"));
  // These three never reach the hook.
  raw(R"({"type":"bridge_waiting","sessionId":"x"})");  // no ticket
  raw("\"" + ticket_for("s") + "\"");                      // not an object
  raw(R"({"type":"something_else","sessionId":"x","ticket":"t"})");
  // A good one last: once it is dialled, everything before it has been handled.
  relay.control("party", R"({"sessionId":"s-good","send":[{"binary":false,"base64":"aGk="}]})");
  announce("s-good", ticket_for("s-good"));
  ASSERT_TRUE(eventually([&] { return f.received->copy().size() == 1; }));
  auto state = relay_state(relay);
  for (const char* s : {"s-client", "s-other", "s-shifted", "x"})
    EXPECT_EQ(number_at(state, {"bridges", s, "sockets"}), 0) << s;
  // Four tickets were judged, the three refused ones and the good one. The raw frames reached no
  // check, no refused session got a bridge socket, and the tunnel was never reopened.
  EXPECT_EQ(f.checks.load(), 4);
  EXPECT_EQ(number_at(state, {"tunnelOpens"}), 1);
  EXPECT_EQ(number_at(state, {"openTunnels", kFingerprint}), 1);
}

TEST(RelayMisbehaviour, DuplicateAnnouncementsDialOnce) {
  // With --duplicate, announcements arrive more than once. The marker announced after dup shows,
  // once it is dialled, that dup's copies have been handled.
  TestRelay relay({"--duplicate"});
  Fixture f;
  Runtime rt;
  f.start_tunnel(rt, relay.base_url());
  f.tickets->send(ticket_for("tunnel"));
  ASSERT_TRUE(eventually([&] { return number_at(relay_state(relay), {"openTunnels", kFingerprint}) == 1; }));
  relay.control("announce", R"({"fingerprint":")" + std::string(kFingerprint) + R"(","sessionId":"dup","ticket":)" +
                                boost::json::serialize(boost::json::value(ticket_for("dup"))) + "}");
  relay.control("announce", R"({"fingerprint":")" + std::string(kFingerprint) + R"(","sessionId":"marker","ticket":)" +
                                boost::json::serialize(boost::json::value(ticket_for("marker"))) + "}");
  ASSERT_TRUE(eventually([&] { return number_at(relay_state(relay), {"bridges", "marker", "sockets"}) >= 1; }));
  EXPECT_EQ(number_at(relay_state(relay), {"bridges", "dup", "sockets"}), 1);
}

TEST(RelayMisbehaviour, EachEndsWithinItsDeadline) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
  } cases[] = {
      {"no hello", {"--noHello"}},
      {"half-open", {"--halfOpen"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.switches);
    Fixture f;
    Runtime rt;
    // Short limits: 300 ms to connect, a ping every 50 ms and 300 ms of silence tolerated, so a
    // stuck attempt is abandoned quickly.
    f.config->tunnel_options.connect_limit = 300ms;
    f.config->tunnel_options.ping_interval = 50ms;
    f.config->tunnel_options.silence_limit = 300ms;
    f.start_tunnel(rt, relay.base_url());
    f.tickets->send(ticket_for("tunnel"));
    // Each stuck attempt is given up and followed by another.
    EXPECT_TRUE(eventually([&] { return number_at(relay_state(relay), {"tunnelUpgrades"}) >= 3; }, 20s));
  }
}

TEST(RelayMisbehaviour, ABridgeThatIsLateOrNeverPairedEnds) {
  struct Case {
    const char* name;
    std::vector<std::string> switches;
  } cases[] = {
      {"late bridge", {"--lateBridgeMs=60000"}},
      {"no partner", {"--pairDeadlineMs=60000"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestRelay relay(c.switches);
    Fixture f;
    Runtime rt;
    // The switches set 60000 ms on the relay side, far past these 300 ms limits, so an ending
    // within the 20 s bound comes from the client's own limits.
    f.config->bridge_options.connect_limit = 300ms;
    f.config->bridge_options.first_message_limit = 300ms;
    std::atomic<bool> ended{false};
    auto bridge = dial_waiting_bridge(relay.base_url(), "s1", ticket_for("s1"), f.config);
    asio::co_spawn(rt.strand(), std::move(bridge), [&ended](std::exception_ptr) { ended = true; });
    EXPECT_TRUE(eventually([&] { return ended.load(); }, 20s));
    EXPECT_TRUE(eventually([&] { return number_at(relay_state(relay), {"bridges", "s1", "sockets"}) <= 1; }));
  }
}

}  // namespace relay_client_test
}  // namespace corvane
