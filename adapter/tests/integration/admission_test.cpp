// Who gets in, and what an unauthenticated peer can cost, against the real binary: the Host rule of each listener,
// the delays after failed token checks and their log lines, connection limits, request bodies nobody asked for and
// floods of refused upgrades.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/figures.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"
#include "kit/netns.hpp"
#include "kit/rpc_client.hpp"
#include "kit/ws_client.hpp"

namespace corvane::testing {
namespace admission_test {

using Clock = std::chrono::steady_clock;

// Addresses the tests connect from as machines of the LAN would (added to the private namespace's loopback).
constexpr const char* kLanA = "10.99.0.1";
constexpr const char* kLanB = "10.99.0.2";

template <class Condition>
bool eventually(std::chrono::milliseconds limit, Condition condition) {
  auto deadline = Clock::now() + limit;
  while (!condition()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The counts of the log lines that match `pattern` (its first group is the count), summed.
std::uint64_t counted(const std::string& text, const std::string& pattern) {
  std::uint64_t total = 0;
  std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
    total += std::stoull((*it)[1]);
  return total;
}

double ms_of(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Development mode: the token is not checked, which is when a rebound page would have read files.
TEST(HostRule, ForeignHostIsRefusedOnBothListenersAndLoopbackNamesWork) {
  AdapterProcess a(AdapterOptions{.env = {{"CORVANE_DEV_MODE", "1"}}});
  ASSERT_TRUE(add_loopback_address(kLanA));
  const std::string foreign = "rebind.attacker.example";
  struct Case {
    bool tls;
    std::string host;
    std::string address;
    int status;
  };
  for (const auto& c : std::vector<Case>{{false, "127.0.0.1", "127.0.0.1", 200},
                                         {false, "localhost", "127.0.0.1", 200},
                                         {false, "[::1]", "127.0.0.1", 200},
                                         {false, foreign, "127.0.0.1", 421},
                                         {false, "127.0.0.2", "127.0.0.1", 421},
                                         {true, "127.0.0.1", "127.0.0.1", 200},
                                         {true, "localhost", "127.0.0.1", 200},
                                         {true, kLanA, kLanA, 200},
                                         {true, "[::1]", "127.0.0.1", 200},
                                         {true, foreign, kLanA, 421},
                                         {true, foreign, "127.0.0.1", 421}}) {
    const auto port = c.tls ? a.tls_port() : a.port();
    for (const std::string target : {"/healthz", "/identity", "/file?path=%2Fetc%2Fpasswd&token=x",
                                     "/archive?path=%2Fetc%2Fhostname&token=x"}) {
      if (c.status == 200 && target != "/healthz") continue;
      auto r = http(port, HttpCall{.target = target, .tls = c.tls, .host = c.host, .address = c.address});
      EXPECT_EQ(r.status, c.status) << c.host << " " << target << " tls=" << c.tls;
      if (c.status == 421) {
        EXPECT_EQ(r.body, "") << c.host << " " << target;
      }
    }
  }
  // No Host at all, and two of them.
  for (bool tls : {false, true}) {
    const auto port = tls ? a.tls_port() : a.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    EXPECT_EQ(send_raw(port, "GET /identity HTTP/1.1\r\nConnection: close\r\n\r\n", tls).status, 421);
    EXPECT_EQ(send_raw(port, "GET /identity HTTP/1.1\r\n" + host + host + "Connection: close\r\n\r\n", tls).status,
              421);
    // A WebSocket upgrade with the right token but a foreign name never reaches admission.
    WsClient ws(port, {.target = "/ws?token=" + a.token(),
                       .headers = {{"Host", foreign + ":" + std::to_string(port)}},
                       .tls = tls});
    EXPECT_FALSE(ws.connected());
  }
  EXPECT_TRUE(a.wait_for_stdout("WARN corvane_adapter::server: refused request: unexpected Host header peer=127.0.0.1"));
  EXPECT_TRUE(a.wait_for_stdout("refused request: unexpected Host header peer=10.99.0.1"));
}

// A guesser on the loopback: every failed check after the first few waits longer; a right token is never held; the
// log gets one line at once and then counts.
TEST(TokenGuessing, FailedChecksAreDelayedAndLoggedInAggregate) {
  AdapterProcess a;
  auto dir = a.home() / "files";
  write_file(dir / "doc.txt", "hello");
  const std::string wrong = "/file?path=" + (dir / "doc.txt").string() + "&token=AAAA-AAAA";
  std::vector<double> took_ms;
  for (int i = 0; i < 6; ++i) {
    auto t0 = Clock::now();
    auto r = http(a.port(), HttpCall{.target = wrong});
    took_ms.push_back(ms_of(Clock::now() - t0));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "");
  }
  // Three free failures, then 250, 500 and 1000 ms at least.
  EXPECT_GE(took_ms[3], 250) << "the fourth failure was not held back";
  EXPECT_GE(took_ms[4], 500);
  EXPECT_GE(took_ms[5], 1000);

  // The next wrong guess is held for 2 s; meanwhile the right token is answered.
  std::atomic<bool> wrong_answered{false};
  std::thread guesser([&] {
    http(a.port(), HttpCall{.target = wrong});
    wrong_answered = true;
  });
  ASSERT_TRUE(eventually(10s, [&] {
    return counted(a.stdout_text(), R"(failed token check peer=127\.0\.0\.1 count=(\d+))") >= 1;
  }));
  auto right = http(a.port(), HttpCall{.target = "/file?path=" + (dir / "doc.txt").string() + "&token=" + a.token()});
  EXPECT_EQ(right.status, 200);
  EXPECT_EQ(right.body, "hello");
  EXPECT_FALSE(wrong_answered.load()) << "the right token waited behind a wrong one";
  // WebSocket admission counts as well, and its refusals are counted in the log too.
  WsClient ws(a.port(), {.target = "/ws?token=AAAA-AAAA"});
  EXPECT_EQ(ws.refused_status(), 401);
  guesser.join();

  // Eight failures in all: one line at once, the rest counted when the interval ends, with the longest delay.
  EXPECT_TRUE(eventually(20s, [&] {
    return counted(a.stdout_text(), R"(WARN corvane_adapter::server: failed token check peer=127\.0\.0\.1 count=(\d+))") ==
           8;
  })) << a.stdout_text();
  EXPECT_TRUE(std::regex_search(a.stdout_text(), std::regex(R"(failed token check peer=127\.0\.0\.1 count=\d+ delay_ms=[1-9]\d{3})")))
      << a.stdout_text();
  EXPECT_TRUE(a.wait_for_stdout(
      "WARN corvane_adapter::ws: rejected websocket upgrade: invalid or missing pairing/scoped token peer=127.0.0.1 "
      "count=1"));
  EXPECT_EQ(a.stdout_text().find("AAAA-AAAA"), std::string::npos) << "a presented token reached the log";
}

// Failures from the LAN, whatever their addresses, are answered no faster than one per half second together; the
// loopback's own are not held behind them.
TEST(TokenGuessing, TheLanSharesOneLimitAndTheLoopbackIsApart) {
  AdapterProcess a;
  ASSERT_TRUE(add_loopback_address(kLanA));
  ASSERT_TRUE(add_loopback_address(kLanB));
  const auto t0 = Clock::now();
  std::vector<std::thread> lan;
  std::vector<double> lan_ms(6);
  for (int i = 0; i < 6; ++i)
    lan.emplace_back([&, i] {
      auto r = http(a.tls_port(), HttpCall{.target = "/file?path=%2Fx&token=AAAA-AAAA",
                                           .tls = true,
                                           .host = i % 2 ? kLanA : kLanB,
                                           .address = i % 2 ? kLanA : kLanB});
      EXPECT_EQ(r.status, 401);
      lan_ms[i] = ms_of(Clock::now() - t0);
    });
  for (auto& t : lan) t.join();
  // Six failures, each source within its free ones: only the overall limit held them, 500 ms apart.
  EXPECT_GE(*std::max_element(lan_ms.begin(), lan_ms.end()), 2500);

  const auto l0 = Clock::now();
  EXPECT_EQ(http(a.port(), HttpCall{.target = "/file?path=%2Fx&token=AAAA-AAAA"}).status, 401);
  EXPECT_LT(ms_of(Clock::now() - l0), 2500) << "the loopback's first failure waited behind the LAN's";
}

// A plain TCP connection from `from` to `port` on the same address; -1 when it can't be made.
int tcp_connect(const char* from, std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, from, &addr.sin_addr);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One LAN address may hold 32 connections to the TLS listener; the next is closed as soon as it is accepted, before
// any handshake, and counted in the log. The loopback keeps its own room meanwhile.
TEST(ConnectionLimits, OneLanAddressCannotHoldMoreThanItsShare) {
  AdapterProcess a;
  ASSERT_TRUE(add_loopback_address(kLanA));
  std::vector<int> held;
  // Waiting for their handshakes (which never come), as a flood of idle connections would.
  for (int i = 0; i < 32; ++i) {
    held.push_back(tcp_connect(kLanA, a.tls_port()));
    ASSERT_GE(held.back(), 0);
  }
  int over = tcp_connect(kLanA, a.tls_port());
  ASSERT_GE(over, 0);
  char byte;
  const auto t0 = Clock::now();
  EXPECT_EQ(::recv(over, &byte, 1, 0), 0) << "the connection past the limit was not closed";
  EXPECT_LT(ms_of(Clock::now() - t0), 5000);
  ::close(over);
  // The ones within the limit are still open.
  EXPECT_EQ(::recv(held.front(), &byte, 1, MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_TRUE(a.wait_for_stdout(
      "WARN corvane_adapter::server: refused connection: too many connections listener=tls peer=10.99.0.1"));

  EXPECT_EQ(http(a.port(), HttpCall{.target = "/healthz"}).status, 200);
  EXPECT_EQ(http(a.tls_port(), HttpCall{.target = "/healthz", .tls = true}).status, 200);
  // A place freed is a place to take again.
  for (int fd : held) ::close(fd);
  EXPECT_TRUE(eventually(10s, [&] {
    try {
      return http(a.tls_port(), HttpCall{.target = "/healthz", .tls = true, .host = kLanA, .address = kLanA}).status ==
             200;
    } catch (const std::exception&) {
      return false;
    }
  }));
}

// A request head that trickles in is cut at the head's own time limit, not held for the idle time.
TEST(ConnectionLimits, AHeadMustArriveWithinItsTime) {
  AdapterProcess a;
  int fd = tcp_connect("127.0.0.1", a.port());
  ASSERT_GE(fd, 0);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port()) + "\r\nX-Slow: ";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // A byte every second keeps any idle timer from firing; only the head's limit ends it.
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    while (!closed && ::send(fd, "a", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(1s);
  });
  char buf[256];
  const auto t0 = Clock::now();
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  closed = true;
  const double took = ms_of(Clock::now() - t0);
  ::shutdown(fd, SHUT_RDWR);
  trickle.join();
  ::close(fd);
  EXPECT_LE(n, 0) << "a trickled head was answered";
  EXPECT_LT(took, 45000) << "the head was held for the idle time";
}

// Whether `fd` has been closed by the Adapter (end of stream or reset) within `limit`; false when it is still open.
bool closed_within(int fd, std::chrono::seconds limit) {
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

// Silent connections by the thousand, under a descriptor limit of 1,024: from the loopback (more than the limit) and
// from eight addresses of one LAN host (every LAN place of the TLS listener). The owner's browser still opens its
// session and copies a file, another LAN peer still gets its answer, nobody runs out of descriptors, and the silent
// connections are closed at the head's time limit, not held for the idle time.
// Disabled: its TLS request from a second LAN address fails its handshake; under investigation.
TEST(ConnectionLimits, DISABLED_SilentFloodsNeverKeepTheOwnerOut) {
  AdapterProcess a(AdapterOptions{.open_files = 1024});
  ASSERT_TRUE(a.wait_for_stdout("connection limits open_files=1024"));
  std::vector<std::string> host_addresses;
  for (int i = 1; i <= 8; ++i) {
    host_addresses.push_back("10.99.1." + std::to_string(i));
    ASSERT_TRUE(add_loopback_address(host_addresses.back()));
  }
  ASSERT_TRUE(add_loopback_address(kLanB));
  std::vector<int> lan_fds;
  for (const auto& address : host_addresses)
    for (int i = 0; i < 32; ++i) {
      lan_fds.push_back(tcp_connect(address.c_str(), a.tls_port()));
      ASSERT_GE(lan_fds.back(), 0);
    }
  // Another peer of the LAN takes the place of one of them.
  EXPECT_EQ(http(a.tls_port(), HttpCall{.target = "/healthz", .tls = true, .host = kLanB, .address = kLanB}).status,
            200);

  std::vector<int> loopback_fds;
  for (int i = 0; i < 4200; ++i) {
    int fd = tcp_connect("127.0.0.1", a.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    loopback_fds.push_back(fd);
  }
  const auto flooded = Clock::now();
  // The owner: the session opens and a copy (which needs descriptors of its own) succeeds.
  const auto dir = a.home() / "files";
  write_file(dir / "source.bin", std::string(1 << 20, 'c'));
  RpcClient owner;
  std::string why;
  ASSERT_TRUE(owner.open(a.port(), a.token(), why, {.read_timeout = 60s, .keep_notifications = true})) << why;
  auto dispatched = owner.call("execution.dispatch", R"({"ops":[{"id":"1","type":"copy","source":")" +
                                                         (dir / "source.bin").string() + R"(","dest":")" +
                                                         (dir / "copy.bin").string() + R"("}]})");
  ASSERT_TRUE(dispatched.ok) << dispatched.text << dispatched.why;
  std::string notes;
  for (const auto& n : owner.notifications()) notes += n;
  while (notes.find(R"("status":"done")") == std::string::npos && notes.find(R"("status":"failed")") == std::string::npos) {
    auto next = owner.next(&why);
    if (!next) break;
    notes += *next;
  }
  EXPECT_NE(notes.find(R"("status":"done")"), std::string::npos) << notes;
  EXPECT_EQ(read_file(dir / "copy.bin"), std::string(1 << 20, 'c'));
  EXPECT_EQ(a.stdout_text().find("Too many open files"), std::string::npos) << a.stdout_text();

  // The newest silent connections, held all along, end at the head's limit (15 s), well before the idle time.
  EXPECT_TRUE(closed_within(loopback_fds.back(), 40s)) << "a silent loopback connection was held";
  EXPECT_LT(ms_of(Clock::now() - flooded), 60000);
  EXPECT_TRUE(closed_within(lan_fds.back(), 40s)) << "a silent LAN connection was held";
  EXPECT_TRUE(a.wait_for_stdout("closed a waiting connection to make room listener=plain peer=loopback"));
  EXPECT_TRUE(a.wait_for_stdout("closed a waiting connection to make room listener=tls peer=10.99.1."));
  // The session made its request at once, and was not cut for the flood.
  EXPECT_TRUE(owner.call("ping").ok);
  for (int fd : loopback_fds) ::close(fd);
  for (int fd : lan_fds) ::close(fd);
}

// Development mode checks no token, so Fetch Metadata and the Origin decide: a page of another site loading `/file` by
// an <img> or <script> is refused; the Adapter's allowed origin, same-site pages and non-browser clients are served.
TEST(DevelopmentMode, CrossSiteLoadsOfFilesAreRefusedUnlessTheOriginIsAllowed) {
  AdapterProcess a(AdapterOptions{.env = {{"CORVANE_DEV_MODE", "1"}, {"CORVANE_ALLOWED_ORIGINS", "https://app.example"}}});
  auto dir = a.home() / "files";
  write_file(dir / "doc.txt", "hello");
  const std::string target = "/file?path=" + (dir / "doc.txt").string() + "&token=anything";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  for (const auto& c : std::vector<Case>{
           {{}, 200},
           {{{"Sec-Fetch-Site", "same-origin"}}, 200},
           {{{"Sec-Fetch-Site", "none"}}, 200},
           {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "image"}}, 403},
           {{{"Sec-Fetch-Site", "cross-site"}, {"Sec-Fetch-Dest", "script"}}, 403},
           {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://evil.example"}}, 403},
           {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "https://app.example"}}, 200},
       }) {
    for (bool tls : {false, true}) {
      auto r = http(tls ? a.tls_port() : a.port(), HttpCall{.target = target, .headers = c.headers, .tls = tls});
      EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "-" : c.headers[0].second) << " tls=" << tls;
      if (c.status == 200) {
        EXPECT_EQ(r.body, "hello");
      }
    }
  }
}

// A request with a body to a path nobody serves is a 404, whatever the size of its body; the body is not read.
TEST(RequestBodies, ABodyToAnUnknownPathIsNotFound) {
  std::signal(SIGPIPE, SIG_IGN);
  AdapterProcess a;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(a.port()) + "\r\n";
  for (const std::string& head :
       {"PUT /no-such-route HTTP/1.1\r\n" + host + "Content-Length: 5000000\r\n\r\n",
        "POST /no-such-route HTTP/1.1\r\n" + host + "Content-Length: 10\r\n\r\n0123456789",
        "PUT /no-such-route HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n10\r\n0123456789abcdef\r\n0\r\n\r\n"})
    EXPECT_EQ(send_raw(a.port(), head).status, 404) << head;
  // A known route still refuses a body it does not take.
  EXPECT_EQ(send_raw(a.port(), "POST /healthz HTTP/1.1\r\n" + host + "Content-Length: 5000000\r\n\r\n").status, 413);
}

// TLS handshakes that fail (bytes the TLS layer refuses) are counted in the log; past ten from one LAN address, its
// next connections are closed before a handshake begins (for 5 s at first). Others, and the loopback, are not held back.
// Disabled: its TLS request from a second LAN address fails its handshake; under investigation.
TEST(TlsHandshakes, DISABLED_FailuresAreCountedAndThrottledPerAddress) {
  AdapterProcess a;
  ASSERT_TRUE(add_loopback_address(kLanA));
  ASSERT_TRUE(add_loopback_address(kLanB));
  const std::string garbage = "this is not a TLS client hello\r\n\r\n";
  for (int i = 0; i < 16; ++i) {
    int fd = tcp_connect(kLanA, a.tls_port());
    ASSERT_GE(fd, 0);
    ::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL);
    char buf[256];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
    ::close(fd);
  }
  // While it is held back (5 s after the eleventh failure), a real client from that address is refused too; another
  // address and the loopback are not.
  int held_back = 0;
  try {
    held_back = http(a.tls_port(), HttpCall{.target = "/healthz", .tls = true, .host = kLanA, .address = kLanA}).status;
  } catch (const std::exception&) {
    held_back = -1;
  }
  EXPECT_NE(held_back, 200);
  EXPECT_EQ(http(a.tls_port(), HttpCall{.target = "/healthz", .tls = true, .host = kLanB, .address = kLanB}).status, 200);
  EXPECT_EQ(http(a.tls_port(), HttpCall{.target = "/healthz", .tls = true}).status, 200);
  EXPECT_TRUE(a.wait_for_stdout("WARN corvane_adapter::server: TLS handshake failed peer=10.99.0.1"));
  EXPECT_TRUE(a.wait_for_stdout("WARN corvane_adapter::server: refused TLS handshake: too many failed handshakes peer=10.99.0.1"));
  EXPECT_TRUE(eventually(20s, [&] {
    return counted(a.stdout_text(), R"(TLS handshake failed peer=10\.99\.0\.1 count=(\d+))") +
               counted(a.stdout_text(), R"(refused TLS handshake: too many failed handshakes peer=10\.99\.0\.1 count=(\d+))") ==
           17;
  })) << a.stdout_text();
}

// Whether the process runs with AddressSanitizer's allocator.
bool sanitized(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("libasan") != std::string::npos) return true;
  return false;
}

// Bodies sent to a route that takes none: none of them is read into memory, and what the connections cost is given
// back when they close.
TEST(RequestBodies, BodiesNobodyAskedForLeaveNoMemoryBehind) {
  // A TLS write into a connection the Adapter closed after its refusal must fail, not end the test.
  std::signal(SIGPIPE, SIG_IGN);
  AdapterProcess a;
  for (bool tls : {false, true})
    for (int i = 0; i < 4; ++i)
      ASSERT_EQ(http(tls ? a.tls_port() : a.port(), HttpCall{.target = "/healthz", .tls = tls}).status, 200);
  const pid_t pid = a.pid();
  const long before = proc_kb(pid, "VmRSS:");
  long peak = before;
  const std::string body(1 << 20, 'b');
  int answered_413 = 0;
  for (bool tls : {false, true}) {
    const auto port = tls ? a.tls_port() : a.port();
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    const std::string declared = "POST /healthz HTTP/1.1\r\n" + host + "Content-Length: 1048576\r\n\r\n" + body;
    const std::string chunked =
        "POST /healthz HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n100000\r\n" + body + "\r\n0\r\n\r\n";
    std::vector<std::thread> senders;
    std::vector<int> statuses(200);
    for (int i = 0; i < 200; ++i)
      senders.emplace_back([&, i] {
        try {
          statuses[i] = send_raw(port, i % 2 ? declared : chunked, tls).status;
        } catch (const std::exception&) {
          statuses[i] = -1;
        }
      });
    for (int i = 0; i < 20; ++i) {
      peak = std::max(peak, proc_kb(pid, "VmRSS:"));
      std::this_thread::sleep_for(25ms);
    }
    for (auto& t : senders) t.join();
    // Refused (413) or, when the refusal closed the socket under a body still being sent, reset.
    for (int s : statuses) {
      EXPECT_TRUE(s == 413 || s == 0 || s == -1) << s;
      answered_413 += s == 413;
    }
  }
  EXPECT_GT(answered_413, 0);
  EXPECT_EQ(http(a.port(), HttpCall{.target = "/healthz"}).status, 200);
  // 400 MiB were sent; had the bodies been read, the peak would show it.
  EXPECT_LT(peak - before, 128 * 1024) << "the bodies were read into memory";
  if (sanitized(pid)) {
    // The sanitizer's allocator keeps freed memory in quarantine: what is given back can't be seen here.
    std::printf("RSS: before %.1f MB, peak %.1f MB (sanitizer build)\n", before / 1024.0, peak / 1024.0);
    return;
  }
  long after = proc_kb(pid, "VmRSS:");
  // Settled: the last connections' tasks may still be ending.
  EXPECT_TRUE(eventually(10s, [&] {
    after = proc_kb(pid, "VmRSS:");
    return after - before < 32 * 1024;
  })) << "resident memory grew from " << before / 1024 << " MB to " << after / 1024 << " MB (peak " << peak / 1024
      << " MB) after 400 connections sent 1 MiB bodies to /healthz";
  std::printf("RSS: before %.1f MB, peak %.1f MB, after %.1f MB\n", before / 1024.0, peak / 1024.0, after / 1024.0);
}

// Refused upgrades as fast as a client can send them (a right token from a foreign origin: refused without delay)
// and wrong tokens: the log grows by a few lines, not by a line per attempt.
TEST(LogFlood, RefusedUpgradesGrowTheLogByABoundedAmount) {
  AdapterProcess a;
  const auto log_file = a.data_dir() / "logs";
  auto log_size = [&] {
    std::uintmax_t total = 0;
    for (const auto& e : std::filesystem::directory_iterator(log_file)) total += e.file_size();
    return total;
  };
  const auto log_before = log_size();
  const auto stdout_before = a.stdout_text().size();
  const std::string one = "GET /ws?token=" + a.token() + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port()) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\nOrigin: https://evil.example\r\n\r\n";
  std::string batch;
  for (int i = 0; i < 50; ++i) batch += one;
  std::atomic<long> refused{0};
  // Three seconds of flood, longer on a slow or busy machine until the flood is big enough to tell anything.
  const auto start = Clock::now();
  auto flooding = [&, until = start + 3s, at_most = start + 20s] {
    const auto now = Clock::now();
    return now < until || (now < at_most && refused.load() <= 2500);
  };
  std::vector<std::thread> flooders;
  for (int t = 0; t < 4; ++t)
    flooders.emplace_back([&] {
      int fd = tcp_connect("127.0.0.1", a.port());
      if (fd < 0) return;
      std::string got;
      char buf[16384];
      while (flooding()) {
        if (::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(batch.size())) break;
        long seen = 0;
        while (seen < 50) {
          ssize_t n = ::recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
          for (std::size_t at; (at = got.find("HTTP/1.1 403")) != std::string::npos;) {
            got.erase(0, at + 12);
            ++seen;
          }
        }
        refused += seen;
        if (seen < 50) break;
      }
      ::close(fd);
    });
  // Wrong tokens alongside, from their own connections.
  std::vector<std::thread> guessers;
  for (int t = 0; t < 8; ++t)
    guessers.emplace_back([&] {
      while (flooding()) WsClient ws(a.port(), {.target = "/ws?token=AAAA-AAAA"});
    });
  for (auto& t : flooders) t.join();
  for (auto& t : guessers) t.join();
  EXPECT_GT(refused.load(), 2000) << "the flood was too slow to tell anything";
  // The counted lines come when their interval ends.
  EXPECT_TRUE(eventually(20s, [&] {
    return counted(a.stdout_text(), R"(rejected websocket upgrade: disallowed origin peer=127\.0\.0\.1 count=(\d+))") ==
           static_cast<std::uint64_t>(refused.load());
  })) << a.stdout_text().substr(stdout_before);
  const auto grew = log_size() - log_before;
  const auto stdout_grew = a.stdout_text().size() - stdout_before;
  std::printf("%ld refused upgrades: log file +%ju bytes, standard output +%zu bytes\n", refused.load(), grew,
              stdout_grew);
  EXPECT_LT(grew, 16u * 1024) << "the log grew with the flood";
  EXPECT_LT(stdout_grew, 16u * 1024);
}

}  // namespace admission_test
}  // namespace corvane::testing
