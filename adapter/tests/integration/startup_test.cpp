// The real executable, started as a user would: banner, listeners, stop on a signal, start-up failures.

#include <arpa/inet.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/files.hpp"
#include "kit/http_client.hpp"

namespace corvane::testing {
namespace startup_test {

// Holds a port so the Adapter can't bind it.
class PortBlocker {
 public:
  explicit PortBlocker(std::uint16_t port, const char* host = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, host, &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 1) != 0)
      throw std::runtime_error("could not hold the port");
  }
  ~PortBlocker() { ::close(fd_); }

 private:
  int fd_ = -1;
};

size_t count_of(const std::string& text, std::string_view needle) {
  size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

TEST(Startup, BannerLinesInOrder) {
  AdapterProcess a;
  auto lines = a.stdout_lines();
  std::vector<std::string> banner;
  for (const auto& l : lines)
    if (l.find(" INFO ") == std::string::npos && l.find(" WARN ") == std::string::npos &&
        l.find("DEBUG ") == std::string::npos)
      banner.push_back(l);
  ASSERT_GE(banner.size(), 7u) << a.stdout_text();
  size_t i = 0;
  EXPECT_EQ(banner[i++], "Logs: " + (a.data_dir() / "logs").string() + " (rotated daily)");
  EXPECT_EQ(banner[i++], "Allowed origins: http://localhost:5173, http://127.0.0.1:5173, https://app.corvane.app");
  EXPECT_EQ(banner[i++], "Corvane Local Adapter starting on ws://127.0.0.1:" + std::to_string(a.port()) +
                             "/ws (plain, loopback-only) and wss://0.0.0.0:" + std::to_string(a.tls_port()) +
                             "/ws (TLS, LAN-reachable)");
  EXPECT_TRUE(std::regex_match(banner[i++], std::regex("Identity fingerprint: sha256:[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(banner[i++], std::regex("Pairing token: [A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}")));
  EXPECT_EQ(banner[i++],
            "Loopback authorization link: http://127.0.0.1:" + std::to_string(a.port()) + "/pair?token=" + a.token());
  // Only loopback in the test's namespace: the line names what stopped discovery.
  EXPECT_EQ(banner[i++], "mDNS discovery: unavailable (no local network address found: no real LAN interface found)");
  EXPECT_EQ(banner[i++],
            "Relay tunnel: not configured (CORVANE_RELAY_URL unset) — this Adapter will not attempt to dial the relay");
  EXPECT_EQ(a.stdout_text().find("interrupted plan"), std::string::npos);

  auto starting = a.stdout_text();
  auto pos = starting.find(" INFO corvane_adapter: adapter starting ");
  ASSERT_NE(pos, std::string::npos) << starting;
  auto line = starting.substr(pos, starting.find('\n', pos) - pos);
  EXPECT_NE(line.find("pid=" + std::to_string(a.pid())), std::string::npos) << line;
  EXPECT_NE(line.find("port=" + std::to_string(a.port())), std::string::npos) << line;
  EXPECT_NE(line.find("tls_port=" + std::to_string(a.tls_port())), std::string::npos) << line;
  EXPECT_NE(line.find("token_reused=false"), std::string::npos) << line;
  EXPECT_NE(line.find("fingerprint=" + a.fingerprint()), std::string::npos) << line;
}

TEST(Startup, DefaultPortsWithoutEnvironment) {
  // Only the banner is read: the default ports may be taken on a developer's machine.
  AdapterOptions o;
  o.env["CORVANE_ADAPTER_PORT"] = std::nullopt;
  o.env["CORVANE_ADAPTER_TLS_PORT"] = std::nullopt;
  o.wait_ready = false;
  AdapterProcess a(o);
  ASSERT_TRUE(a.wait_for_stdout("Corvane Local Adapter starting on")) << a.stdout_text();
  EXPECT_NE(a.stdout_text().find("ws://127.0.0.1:7777/ws (plain, loopback-only) and wss://0.0.0.0:7778/ws"),
            std::string::npos);
}

TEST(Startup, SecondStartReusesTokenAndIdentity) {
  std::filesystem::path home;
  std::string token, fingerprint;
  {
    AdapterProcess first;
    token = first.token();
    fingerprint = first.fingerprint();
    home = first.keep_home();
  }
  AdapterOptions o;
  o.home = home;
  AdapterProcess second(o);
  EXPECT_NE(second.stdout_text().find("Pairing token: " + token + " (reused from previous run)\n"), std::string::npos);
  EXPECT_EQ(second.fingerprint(), fingerprint);
  EXPECT_NE(second.stdout_text().find("token_reused=true"), std::string::npos);
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
  return st.st_mode & 07777;
}

// The service's folders and the files in them are its owner's alone, as made and as found at the next start.
TEST(Startup, PrivateFoldersAndFilesAreTheOwnersAlone) {
  namespace fs = std::filesystem;
  fs::path home;
  {
    AdapterProcess first;
    first.send_signal(SIGTERM);
    ASSERT_TRUE(first.wait_exit());
    home = first.keep_home();
  }
  const fs::path data = home / ".local/share/corvane";
  const fs::path logs = data / "logs";
  fs::path log_file;
  for (const auto& e : fs::directory_iterator(logs)) log_file = e.path();
  ASSERT_FALSE(log_file.empty());
  const fs::path cache = home / ".cache/corvane/index";
  const fs::path plans = data / "plans";
  struct Case {
    fs::path path;
    unsigned mode;
  };
  const std::vector<Case> made = {{data, 0700},
                                  {logs, 0700},
                                  {log_file, 0600},
                                  {data / "pairing_token", 0600},
                                  {data / "identity_key.pem", 0600},
                                  {data / "identity_cert.pem", 0600}};
  for (const auto& c : made) EXPECT_EQ(mode_of(c.path), c.mode) << c.path << " as made";

  // Opened up by hand (or left by an older build); a link to someone else's file must not be followed.
  fs::create_directories(cache);
  fs::create_directories(plans);
  write_file(cache / "entry.json", "{}");
  write_file(plans / "plan.log", "");
  write_file(data / "provenance.json", "{}");
  write_file(home / "outside.txt", "not the service's");
  fs::create_symlink(home / "outside.txt", logs / "adapter.log.link");
  std::vector<Case> loosened = made;
  loosened.push_back({cache, 0700});
  loosened.push_back({cache.parent_path(), 0700});
  loosened.push_back({plans, 0700});
  loosened.push_back({cache / "entry.json", 0600});
  loosened.push_back({plans / "plan.log", 0600});
  loosened.push_back({data / "provenance.json", 0600});
  for (const auto& c : loosened) fs::permissions(c.path, c.mode == 0700 ? fs::perms(0755) : fs::perms(0644));
  fs::permissions(home / "outside.txt", fs::perms(0644));

  AdapterOptions o;
  o.home = home;
  {
    AdapterProcess second(o);
    for (const auto& c : loosened) EXPECT_EQ(mode_of(c.path), c.mode) << c.path << " after a restart";
    EXPECT_EQ(mode_of(home / "outside.txt"), 0644u) << "a link was followed";
    EXPECT_EQ(count_of(second.stdout_text(), "tightened the permissions of private files"), 1u);
    EXPECT_NE(second.stdout_text().find("count=" + std::to_string(loosened.size())), std::string::npos)
        << second.stdout_text();
    home = second.keep_home();
  }
  // Nothing left to narrow: nothing said.
  {
    AdapterProcess third(o);
    EXPECT_EQ(count_of(third.stdout_text(), "tightened the permissions"), 0u);
  }
  std::error_code ec;
  fs::remove_all(home, ec);
}

TEST(Startup, ProfileSeparatesDataAndDefaultPorts) {
  AdapterOptions o;
  o.env["CORVANE_PROFILE"] = "work";
  AdapterProcess a(o);
  EXPECT_NE(a.stdout_text().find("Profile: work (separate identity/cache/logs/ports from the unprofiled default — "
                                 "see env_profile)\n"),
            std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(a.data_dir() / "work" / "pairing_token"));
  EXPECT_TRUE(std::filesystem::exists(a.data_dir() / "work" / "identity_key.pem"));
  EXPECT_FALSE(std::filesystem::exists(a.data_dir() / "pairing_token"));
}

TEST(Startup, DevModeWarnsInTheBanner) {
  AdapterOptions o;
  o.env["CORVANE_DEV_MODE"] = "TRUE";
  AdapterProcess a(o);
  EXPECT_NE(a.stdout_text().find(
                "⚠ CORVANE_DEV_MODE=1 — pairing token is NOT being checked. Do not use on a shared network.\n"),
            std::string::npos);
}

TEST(Startup, WildcardOriginStopsStartUp) {
  AdapterOptions o;
  o.env["CORVANE_ALLOWED_ORIGINS"] = "http://localhost:5173,*";
  o.wait_ready = false;
  AdapterProcess a(o);
  auto status = a.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(a.stderr_text().find("may not contain \"*\""), std::string::npos) << a.stderr_text();
  EXPECT_EQ(a.stdout_text().find("Pairing token"), std::string::npos);
}

TEST(Startup, UnusableDataDirectoryStillRuns) {
  // A relative XDG_DATA_HOME is ignored; nothing can be created under this HOME, so nothing is stored.
  AdapterOptions o;
  o.env["HOME"] = "/dev/null";
  o.env["XDG_DATA_HOME"] = "relative";
  AdapterProcess a(o);
  EXPECT_EQ(a.stdout_text().find("Logs: "), std::string::npos);
  auto r = http(a.port(), {.target = "/healthz"});
  EXPECT_EQ(r.status, 200);
}

TEST(Shutdown, SigtermStopsCleanly) {
  AdapterProcess a;
  a.send_signal(SIGTERM);
  auto status = a.wait_exit();
  ASSERT_TRUE(status) << "the Adapter did not stop";
  EXPECT_EQ(*status, 0) << a.stderr_text();
  auto out = a.stdout_text();
  EXPECT_EQ(count_of(out, "WARN corvane_adapter::logging: received SIGTERM — shutting down"), 2u) << out;
  EXPECT_NE(out.find("INFO corvane_adapter: adapter shut down cleanly"), std::string::npos) << out;
  EXPECT_LT(out.find("received SIGTERM"), out.find("adapter shut down cleanly"));
}

TEST(Shutdown, SigintStopsCleanly) {
  AdapterProcess a;
  a.send_signal(SIGINT);
  auto status = a.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(count_of(a.stdout_text(), "received SIGINT (Ctrl+C) — shutting down"), 2u);
}

int connect_idle(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  return fd;
}

TEST(Shutdown, IdleClientsDoNotHoldTheStop) {
  AdapterProcess a;
  // One idle connection on each listener, one of them after a finished keep-alive exchange.
  int idle_plain = connect_idle(a.port());
  int idle_tls = connect_idle(a.tls_port());
  int kept = connect_idle(a.port());
  ASSERT_GE(idle_plain, 0);
  ASSERT_GE(idle_tls, 0);
  std::string req = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port()) + "\r\n\r\n";
  ASSERT_EQ(::send(kept, req.data(), req.size(), 0), static_cast<ssize_t>(req.size()));
  char buf[512];
  ASSERT_GT(::recv(kept, buf, sizeof buf, 0), 0);
  a.send_signal(SIGTERM);
  auto status = a.wait_exit(8s);
  ::close(idle_plain);
  ::close(idle_tls);
  ::close(kept);
  ASSERT_TRUE(status) << "an idle client kept the Adapter from stopping";
  EXPECT_EQ(*status, 0);
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Everything until the peer closes (or the socket's receive time limit passes).
std::string recv_all(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

template <class Condition>
bool wait_until(std::chrono::milliseconds limit, Condition condition) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Whether the Adapter holds the new file of an upload into `dir`: it has no name yet ("#inode (deleted)"), or a
// hidden temporary one where the file system can't make nameless files.
bool has_upload_temporary(pid_t pid, const std::filesystem::path& dir) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(e.path(), link_ec).string();
    if (link_ec || !target.starts_with(dir.string() + "/")) continue;
    if (target.ends_with(" (deleted)") || target.find(".corvane-tmp-") != std::string::npos) return true;
  }
  return false;
}

// An upload whose body is half sent when the stop comes is an exchange in progress: the stop waits for its answer,
// and cuts it only once the grace period is over. Either way the Adapter then exits cleanly.
TEST(Shutdown, ExchangeInProgressFinishesOrIsCutAfterTheGracePeriod) {
  for (bool finish_body : {true, false}) {
    SCOPED_TRACE(finish_body ? "the body arrives after the stop" : "the body never arrives");
    AdapterProcess a;
    auto dir = a.home() / "files";
    std::filesystem::create_directories(dir);
    int fd = connect_idle(a.port());
    ASSERT_GE(fd, 0);
    timeval limit{};
    limit.tv_sec = 30;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // The home folder's path needs no escaping in a query: it is made of letters, digits, '/', '-', '_' and '.'.
    std::string head = "PUT /upload?path=" + (dir / "doc.txt").string() + "&token=" + a.token() +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(a.port()) + "\r\nContent-Length: 10\r\n\r\nhello";
    ASSERT_TRUE(send_all(fd, head));
    // The route has the request once its new file exists.
    ASSERT_TRUE(wait_until(20s, [&] { return has_upload_temporary(a.pid(), dir); }));
    a.send_signal(SIGTERM);
    ASSERT_TRUE(wait_until(20s, [&] { return count_of(a.stdout_text(), "received SIGTERM") == 2; }));
    if (finish_body) {
      ASSERT_TRUE(send_all(fd, "world"));
    }
    std::string answer = recv_all(fd);
    ::close(fd);
    auto status = a.wait_exit(30s);
    ASSERT_TRUE(status) << "the Adapter did not stop";
    EXPECT_EQ(*status, 0);
    auto out = a.stdout_text();
    const bool cut =
        out.find("corvane_adapter::server: grace period over; closing remaining connections") != std::string::npos;
    if (finish_body) {
      EXPECT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\n10")) << answer;
      EXPECT_EQ(read_file(dir / "doc.txt"), "helloworld");
      EXPECT_FALSE(cut) << out;
    } else {
      EXPECT_EQ(answer.find("200 OK"), std::string::npos) << answer;
      EXPECT_TRUE(cut) << out;
      // The cut upload's handler ran to its end before the process did: nothing of it is left.
      EXPECT_FALSE(std::filesystem::exists(dir / "doc.txt"));
      EXPECT_TRUE(std::filesystem::is_empty(dir));
    }
  }
}

TEST(StartupFailure, PlainPortTaken) {
  auto port = free_port();
  PortBlocker hold(port);
  AdapterOptions o;
  o.env["CORVANE_ADAPTER_PORT"] = std::to_string(port);
  o.wait_ready = false;
  AdapterProcess a(o);
  auto status = a.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  auto out = a.stdout_text();
  std::string expected = "failed to bind 127.0.0.1:" + std::to_string(port) + ": Address already in use";
  EXPECT_NE(out.find("ERROR corvane_adapter::logging: PANIC: "), std::string::npos) << out;
  EXPECT_NE(out.find(expected), std::string::npos) << out;
  EXPECT_NE(a.stderr_text().find(expected), std::string::npos) << a.stderr_text();
  EXPECT_EQ(out.find("adapter shut down cleanly"), std::string::npos);
}

TEST(StartupFailure, TlsPortTaken) {
  auto tls_port = free_port();
  PortBlocker hold(tls_port, "0.0.0.0");
  AdapterOptions o;
  o.env["CORVANE_ADAPTER_TLS_PORT"] = std::to_string(tls_port);
  o.wait_ready = false;
  AdapterProcess a(o);
  auto status = a.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  auto out = a.stdout_text();
  EXPECT_NE(out.find("PANIC: "), std::string::npos) << out;
  EXPECT_NE(out.find("adapter server crashed: wss:// adapter server crashed: Address already in use"),
            std::string::npos)
      << out;
}

// The Adapter sizes its threads from the cores it may run on, not from the machine: allowed two cores, it runs a few
// threads, however many the machine has.
TEST(Process, ThreadsFollowTheCoresItMayUse) {
  cpu_set_t saved;
  CPU_ZERO(&saved);
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  // The child inherits the mask of the thread that starts it.
  ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
  std::optional<AdapterProcess> a;
  a.emplace();
  ASSERT_EQ(::sched_setaffinity(0, sizeof saved, &saved), 0);
  for (const char* target : {"/healthz", "/identity"}) ASSERT_EQ(http(a->port(), {.target = target}).status, 200);
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(std::filesystem::path("/proc") / std::to_string(a->pid()) / "task"))
    ++threads;
  EXPECT_LE(threads, 8u);
}

TEST(Process, EveryDescriptorIsCloseOnExec) {
  AdapterProcess a;
  // Open a connection so an accepted socket is among the descriptors too: the listener accepts in order, so the
  // answer on a later connection means the idle one was accepted before it.
  int fd = connect_idle(a.port());
  auto r = http(a.port(), {.target = "/healthz"});
  ASSERT_EQ(r.status, 200);
  auto dir = std::filesystem::path("/proc") / std::to_string(a.pid()) / "fdinfo";
  size_t checked = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    int n = std::stoi(e.path().filename().string());
    if (n <= 2) continue;
    auto info = read_file(e.path());
    // The finished request's connection may close while the list is read: a descriptor gone meanwhile is skipped.
    if (info.empty()) continue;
    auto pos = info.find("flags:");
    ASSERT_NE(pos, std::string::npos);
    unsigned long flags = std::stoul(info.substr(pos + 6), nullptr, 8);
    std::error_code gone;
    auto target = std::filesystem::read_symlink(
        std::filesystem::path("/proc") / std::to_string(a.pid()) / "fd" / e.path().filename(), gone);
    EXPECT_TRUE(flags & 02000000) << "descriptor " << n << " (" << target << ") is inherited by children";
    ++checked;
  }
  EXPECT_GT(checked, 2u);
  ::close(fd);
}

TEST(Logging, DailyFileWithoutColourAndWithoutSecrets) {
  AdapterProcess a;
  http(a.port(), {.target = "/healthz?token=" + a.token()});
  a.send_signal(SIGTERM);
  ASSERT_TRUE(a.wait_exit());
  auto logs = a.data_dir() / "logs";
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(logs)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(adapter\.log\.\d{4}-\d{2}-\d{2})")));
  auto text = read_file(files[0]);
  EXPECT_NE(text.find("adapter starting"), std::string::npos);
  EXPECT_NE(text.find("adapter shut down cleanly"), std::string::npos) << "queued lines are written out at the stop";
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find(a.token()), std::string::npos) << "the pairing token reached the log file";
  EXPECT_EQ(a.stdout_text().find('\x1b'), std::string::npos) << "NO_COLOR is set";
}

TEST(Logging, ColourUnlessNoColorIsNonEmpty) {
  AdapterOptions o;
  o.env["NO_COLOR"] = "";
  AdapterProcess a(o);
  EXPECT_NE(a.stdout_text().find("\x1b["), std::string::npos);
}

TEST(Logging, FilterVariableEnablesTargetDebug) {
  AdapterOptions o;
  o.env["CORVANE_LOG"] = "debug,corvane_adapter::server=debug,bogus=loud";
  AdapterProcess a(o);
  // A failed TLS handshake is a DEBUG event of the server module.
  send_raw(a.tls_port(), "not a TLS hello\r\n\r\n");
  EXPECT_TRUE(a.wait_for_stdout("DEBUG corvane_adapter::server: TLS handshake failed", 10s)) << a.stdout_text();
  EXPECT_NE(a.stderr_text().find("bogus=loud"), std::string::npos);
}

}  // namespace startup_test
}  // namespace corvane::testing
