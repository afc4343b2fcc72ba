/*
 * Starts the Adapter binary as a child process for integration tests and gives small HTTP, TLS and
 * shell helpers to talk to it. The constructor picks random ports and spawns the child with a
 * filtered environment. It then waits for a banner line and for both listeners, starting again
 * when a port turned out to be taken. Two reader threads append the child's stdout and stderr to a
 * shared Output. Its mutex and condition variable let the wait_for_* methods block until text
 * appears. The destructor kills and reaps the child, joins the readers and removes the HOME it
 * owns.
 */
#include "adapter_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace corvane::testing {

namespace fs = std::filesystem;

// Shared by the object and both reader threads; every append happens under mutex and notifies
// changed, so waiters recheck their needle on each new chunk.
struct AdapterProcess::Output {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::string out;
  std::string err;
  std::thread out_reader;
  std::thread err_reader;
};

namespace {

// Holds its own shared_ptr, so the buffer outlives a replacement of out_; ends on EOF (all write
// ends closed, normally when the child exits) or a read error, retrying EINTR, and closes fd
// itself.
void read_into(int fd, std::shared_ptr<AdapterProcess::Output> o, bool is_err) {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(o->mutex);
    (is_err ? o->err : o->out).append(buf, static_cast<size_t>(n));
    o->changed.notify_all();
  }
  ::close(fd);
}

// mkdtemp fills in the XXXXXX inside tmpl's buffer, so the returned path names the directory it
// created.
fs::path make_temp_home() {
  std::string tmpl = (fs::temp_directory_path() / "corvane-it-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

// True only if something accepts on loopback at that port; if socket() fails, connect on -1 fails
// too and gives false.
bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Takes the first occurrence of prefix and returns the rest of that line without the newline, e.g.
// "Pairing token: abc\n" gives "abc"; empty when the prefix is absent.
std::string line_value(const std::string& text, std::string_view prefix) {
  auto pos = text.find(prefix);
  if (pos == std::string::npos) return {};
  auto start = pos + prefix.size();
  auto end = text.find('\n', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

namespace {
// A successful bind on all interfaces means the port was free at that moment only; the socket is
// closed at once.
bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}
}  // namespace

// Below the kernel's ephemeral range, so that no client connection of a parallel test can be holding the
// port by the time the Adapter binds it; random, so parallel test processes rarely pick the same one.
std::uint16_t free_port() {
  // Seeded once per thread.
  static thread_local std::mt19937 rng(std::random_device{}());
  // Both ends are inclusive.
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (;;) {
    auto port = static_cast<std::uint16_t>(pick(rng));
    if (bindable(port)) return port;
  }
}

AdapterProcess::AdapterProcess(AdapterOptions options) : out_(std::make_shared<Output>()) {
  if (options.home) {
    home_ = *options.home;
  } else {
    home_ = make_temp_home();
  }
  // A port taken between the pick and the bind (another test's Adapter) costs a retry, not a failure.
  bool ports_given = options.env.count("CORVANE_ADAPTER_PORT") || options.env.count("CORVANE_ADAPTER_TLS_PORT");
  // Restarts only when spawn reports a taken port and the test did not fix the ports itself;
  // attempt 4 ends the loop, so at most five spawns.
  for (int attempt = 0;; ++attempt) {
    if (spawn(options) || ports_given || attempt == 4) break;
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
    // Without the reset, the next child's wait_exit would return this child's status at once.
    exit_status_.reset();
    if (out_->out_reader.joinable()) out_->out_reader.join();
    if (out_->err_reader.joinable()) out_->err_reader.join();
    // A fresh buffer keeps the old child's banner from satisfying the next wait_ready.
    out_ = std::make_shared<Output>();
  }
  // With 0s, the banner must already be there and each listener gets one connect try; spawn did
  // the long wait, so this mostly turns a spawn that returned true after a failed wait into an
  // exception carrying the output.
  if (options.wait_ready && !wait_ready(0s)) {
    throw std::runtime_error("adapter did not become ready; stdout:\n" + stdout_text() + "\nstderr:\n" + stderr_text());
  }
}

// Picks two distinct random ports before the environment is built, so a test's own port variables
// can replace them.
bool AdapterProcess::spawn(const AdapterOptions& options) {
  port_ = free_port();
  tls_port_ = free_port();
  while (tls_port_ == port_) tls_port_ = free_port();

  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string name = kv.substr(0, eq);
    // Only what the tool chain needs passes through; the Adapter's own variables come from the test.
    if (name == "PATH" || name.starts_with("ASAN_") || name.starts_with("UBSAN_") || name.starts_with("LSAN_") ||
        name == "TMPDIR" || name == "LANG")
      env[name] = kv.substr(eq + 1);
  }
  env["HOME"] = home_.string();
  env["NO_COLOR"] = "1";
  env["CORVANE_ADAPTER_PORT"] = std::to_string(port_);
  env["CORVANE_ADAPTER_TLS_PORT"] = std::to_string(tls_port_);
  // A test's value overrides the defaults above; an empty optional erases the variable, HOME
  // included.
  for (const auto& [k, v] : options.env) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  // Reads back the port the child actually gets, so port() matches it; a value stoi rejects keeps
  // the random pick.
  if (auto it = env.find("CORVANE_ADAPTER_PORT"); it != env.end()) {
    try {
      port_ = static_cast<std::uint16_t>(std::stoi(it->second));
    } catch (...) {
    }
  }
  if (auto it = env.find("CORVANE_ADAPTER_TLS_PORT"); it != env.end()) {
    try {
      tls_port_ = static_cast<std::uint16_t>(std::stoi(it->second));
    } catch (...) {
    }
  }
  // envp points into these strings, so they must live until posix_spawn returns.
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the read ends out of the child; only the dup2'd copies reach descriptors 1 and
  // 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input is /dev/null.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  // Only the three standard descriptors pass: whatever the test runner leaked must not look like the
  // Adapter's own.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // The path comes from a compile-time definition.
  std::string bin = CORVANE_ADAPTER_BIN;
  char* argv[] = {bin.data(), nullptr};
  int rc = ::posix_spawn(&pid_, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
  out_->out_reader = std::thread(read_into, out_pipe[0], out_, false);
  out_->err_reader = std::thread(read_into, err_pipe[0], out_, true);
  // Without a wait, a port clash cannot be seen, so this counts as success.
  if (!options.wait_ready) return true;
  if (wait_ready()) return true;
  auto out = stdout_text();
  // Only the "Address already in use" text counts as a clash; any other failure returns true, so
  // the constructor stops retrying and reports it.
  return out.find("Address already in use") == std::string::npos;
}

// Kills only a child not yet reaped; joins come after, because readers end only at EOF.
AdapterProcess::~AdapterProcess() {
  if (pid_ > 0 && !exit_status_) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
  if (out_->out_reader.joinable()) out_->out_reader.join();
  if (out_->err_reader.joinable()) out_->err_reader.join();
  // owns_home_ starts true, so a HOME passed in through options is removed as well unless
  // keep_home was called.
  if (owns_home_) {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
}

fs::path AdapterProcess::keep_home() {
  owns_home_ = false;
  return home_;
}

std::string AdapterProcess::token() const {
  // Keeps at most the first 9 characters after the prefix.
  return line_value(stdout_text(), "Pairing token: ").substr(0, 9);
}
std::string AdapterProcess::fingerprint() const {
  return line_value(stdout_text(), "Identity fingerprint: ");
}

// Returns a copy taken under the lock, so the reader thread may keep appending.
std::string AdapterProcess::stdout_text() const {
  std::lock_guard lock(out_->mutex);
  return out_->out;
}

std::string AdapterProcess::stderr_text() const {
  std::lock_guard lock(out_->mutex);
  return out_->err;
}

// A final newline adds no empty line, but inner empty lines stay: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> AdapterProcess::stdout_lines() const {
  std::vector<std::string> lines;
  std::string text = stdout_text();
  size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// The predicate is checked before waiting, so text already present returns true at once; on
// timeout the result is the predicate's last value.
bool AdapterProcess::wait_for_stdout(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(out_->mutex);
  return out_->changed.wait_for(lock, timeout, [&] { return out_->out.find(needle) != std::string::npos; });
}

bool AdapterProcess::wait_for_stderr(std::string_view needle, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(out_->mutex);
  return out_->changed.wait_for(lock, timeout, [&] { return out_->err.find(needle) != std::string::npos; });
}

// The banner wait and the connect polling share one deadline, so the whole call is bounded by
// timeout.
bool AdapterProcess::wait_ready(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!wait_for_stdout("Loopback authorization link: ", timeout)) return false;
  for (;;) {
    if (can_connect(port_) && can_connect(tls_port_)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

void AdapterProcess::send_signal(int signo) const {
  ::kill(pid_, signo);
}

// Polls with WNOHANG every 10 ms and caches the status, so later calls and the destructor never
// wait on the reaped pid again; SIGKILL gives 128 + 9 = 137, and a 0 ms timeout is a single poll.
std::optional<int> AdapterProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (exit_status_) return exit_status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return exit_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

bool AdapterProcess::running() {
  return !wait_exit(0ms).has_value();
}

// Case-insensitive, equal-length match; returns the first matching header's value.
std::optional<std::string> HttpResult::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return std::nullopt;
}

// Every matching value, in the order received.
std::vector<std::string> HttpResult::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        }))
      out.push_back(v);
  return out;
}

namespace {

// Owns all three handles; the destructor frees ssl before the ctx it came from, then closes the
// socket.
struct Conn {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  ~Conn() {
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
  // Loops over partial writes; MSG_NOSIGNAL turns a closed peer into an error return instead of
  // SIGPIPE.
  bool write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      int n = ssl ? SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()))
                  : static_cast<int>(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL));
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Gathers until EOF, an error or the 15 s receive timeout, returning whatever arrived.
  std::string read_all() {
    std::string out;
    char buf[8192];
    for (;;) {
      int n = ssl ? SSL_read(ssl, buf, sizeof buf) : static_cast<int>(::recv(fd, buf, sizeof buf, 0));
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }
};

// Certificate checks are off (SSL_VERIFY_NONE) and SNI is "localhost"; a failed connect or
// handshake throws.
std::unique_ptr<Conn> connect_to(std::uint16_t port, bool tls, const std::string& host = "127.0.0.1") {
  auto c = std::make_unique<Conn>();
  c->fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{15, 0};
  ::setsockopt(c->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  if (::connect(c->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  if (tls) {
    c->ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c->ctx, SSL_VERIFY_NONE, nullptr);
    c->ssl = SSL_new(c->ctx);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_tlsext_host_name(c->ssl, "localhost");
    if (SSL_connect(c->ssl) != 1) throw std::runtime_error("TLS handshake failed");
  }
  return c;
}

// The status is read at offset 9, after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
// Without a blank line only raw is filled and status stays 0. The body is taken as sent, with no
// chunk decoding.
HttpResult parse_response(std::string raw) {
  HttpResult r;
  r.raw = raw;
  auto head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return r;
  std::string head = raw.substr(0, head_end);
  r.body = raw.substr(head_end + 4);
  size_t pos = head.find("\r\n");
  std::string status_line = head.substr(0, pos);
  if (status_line.size() >= 12) r.status = std::atoi(status_line.c_str() + 9);
  // pos always sits on a "\r\n", so each header line starts two bytes later; lines without a colon
  // are skipped.
  while (pos != std::string::npos && pos < head.size()) {
    size_t start = pos + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = end;
  }
  return r;
}

}  // namespace

// The Host header carries the port too; Content-Length is added for any body and for PUT or POST,
// so an empty PUT sends 0.
HttpResult http(std::uint16_t port, const HttpCall& call) {
  std::string req = call.method + " " + call.target + " HTTP/1.1\r\nHost: " + call.host + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\n";
  for (const auto& [k, v] : call.headers) req += k + ": " + v + "\r\n";
  if (!call.body.empty() || call.method == "PUT" || call.method == "POST")
    req += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  req += "\r\n" + call.body;
  return send_raw(port, req, call.tls);
}

// A failed write is not checked; whatever the server answered is still read and parsed.
HttpResult send_raw(std::uint16_t port, std::string_view bytes, bool tls) {
  auto c = connect_to(port, tls);
  c->write_all(bytes);
  return parse_response(c->read_all());
}

// i2d_X509 allocates der itself because it starts null; with no peer certificate the result is
// empty.
std::string peer_certificate_der(std::uint16_t port) {
  auto c = connect_to(port, true);
  X509* cert = SSL_get1_peer_certificate(c->ssl);
  if (!cert) return {};
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// Reads the command's output to EOF; status becomes -1 when popen fails or the command did not
// exit normally.
std::string run_command(const std::string& command, int* status) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) {
    if (status) *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

}  // namespace corvane::testing
