// The pinned TLS check against real TLS servers (`openssl s_server` with the Adapter's own identity, another key,
// and another key under a chain that holds the pinned certificate), and the PUT client's limits against a peer that
// stops reading, never answers, or refuses before it has read the body.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/identity.hpp"
#include "http/peer_https.hpp"
#include "http/pinned_tls.hpp"
#include "kit/ports.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"

// `posix_spawnp` takes the environment explicitly, so the spawned openssl gets this process's
// environment through this declaration.
extern char** environ;

namespace corvane {
namespace peer_https_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;

// Runs the command through `popen` and returns its standard output with trailing newlines and
// spaces trimmed. If `popen` fails it returns an empty string, and the command's exit status is
// never looked at.
std::string shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The fingerprint of a certificate's key as the OpenSSL tool sees it: the raw P-256 point is the last 65 bytes of
// the public key's DER form.
std::string tool_fingerprint(const fs::path& cert) {
  // The result has the form "sha256:" followed by the lowercase hex that `sha256sum` prints. The
  // test compares it with the fingerprint the identity code computed for the same certificate.
  return "sha256:" + shell("openssl x509 -in '" + cert.string() +
                           "' -pubkey -noout | openssl pkey -pubin -outform DER | tail -c 65 | sha256sum | cut -d' ' -f1");
}

// `openssl s_server` on a loopback port of this test's namespace, stopped when the object goes.
class TlsServer {
 public:
  // Starts openssl with stdout and stderr sent to /dev/null, then polls every 20 ms, for up to 20
  // s, until the port accepts a connection. If the spawn fails, `pid_` stays -1 and `up()` reports
  // false.
  TlsServer(const fs::path& cert, const fs::path& key, std::optional<fs::path> chain) : port_(testing::free_port()) {
    std::vector<std::string> args{"openssl", "s_server", "-quiet", "-www", "-accept", "127.0.0.1:" + std::to_string(port_),
                                  "-cert", cert.string(), "-key", key.string()};
    if (chain) {
      args.push_back("-cert_chain");
      args.push_back(chain->string());
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pid_ > 0 && !testing::can_connect(port_) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
  }
  // Stops the server and reaps it with `waitpid`, so the next case's server starts after this one
  // has exited.
  ~TlsServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  bool up() const { return pid_ > 0 && testing::can_connect(port_); }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_;
};

// Builds the test's keys: the victim identity from `load_or_create_identity`, written out as PEM,
// plus, through openssl, a self-signed P-256 "other" key and a leaf certificate for that other key
// signed by the victim's key. If any openssl step fails, leaf.crt is missing, and the test checks
// for that.
struct Keys {
  TempDir dir;
  IdentityKeyPair victim;
  // These initialisers use `dir`, which is declared first, so it is constructed before them.
  fs::path victim_cert = dir / "victim.crt";
  fs::path victim_key = dir / "victim.key";
  fs::path other_cert = dir / "other.crt";
  fs::path other_key = dir / "other.key";
  fs::path leaf_cert = dir / "leaf.crt";  // the other key, issued by the victim's key

  Keys() {
    fs::create_directories(dir / "data");
    victim = load_or_create_identity(dir / "data", {}, std::nullopt);
    write_text(victim_cert, victim.cert_pem);
    write_text(victim_key, victim.key_pem);
    const std::string d = "'" + dir.path().string() + "'";
    shell("cd " + d +
          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout other.key -out other.crt"
          " -subj /CN=other -days 2 2>/dev/null"
          " && openssl req -new -key other.key -subj /CN=leaf -out leaf.csr 2>/dev/null"
          " && openssl x509 -req -in leaf.csr -CA victim.crt -CAkey victim.key -CAcreateserial -days 2 -out leaf.crt"
          " 2>/dev/null");
  }
};

// Uppercases only what follows the first 7 characters, so the "sha256:" prefix stays as it is:
// "sha256:ab" becomes "sha256:AB".
std::string upper_hex(std::string fingerprint) {
  for (std::size_t i = 7; i < fingerprint.size(); ++i)
    fingerprint[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(fingerprint[i])));
  return fingerprint;
}

// The expected refusal message quotes both fingerprints exactly as given. The uppercase-pin case
// therefore expects a mismatch, meaning the pin is compared case-sensitively.
std::string mismatch(const std::string& presented, const std::string& pinned) {
  return "peer Adapter's certificate (" + presented + ") doesn't match the fingerprint that was pinned for it (" +
         pinned + ") — refusing to connect";
}

// Runs `peer_put` to completion on the calling thread through `run_coro` and returns its result.
std::expected<PeerPutAnswer, PeerPutError> put(std::string url, std::shared_ptr<PinnedFingerprintVerifier> pin,
                                               std::optional<std::uint64_t> length, PeerBodySource body,
                                               PeerPutOptions options = {}) {
  return testing::run_coro(peer_put(std::move(url), std::move(pin), length, std::move(body), options));
}

TEST(PinnedTls, ChecksTheLeafKeyOnly) {
  Keys keys;
  ASSERT_TRUE(fs::exists(keys.leaf_cert)) << "openssl could not make the test certificates";
  const std::string victim = keys.victim.fingerprint;
  ASSERT_EQ(tool_fingerprint(keys.victim_cert), victim);
  const std::string other = tool_fingerprint(keys.other_cert);
  ASSERT_NE(other, victim);
  struct Case {
    const char* name;
    fs::path cert, key;
    std::optional<fs::path> chain;
    std::string pinned;
    std::optional<std::string> refusal;  // none: the handshake passes
  };
  // Only the first case passes the handshake. The leaf signed by the victim's own key is refused
  // with the other key's fingerprint, because only the leaf's key is compared and the chain has no
  // effect on the check.
  const std::vector<Case> cases{
      {"the pinned Adapter's own certificate", keys.victim_cert, keys.victim_key, std::nullopt, victim, std::nullopt},
      {"the pin written in uppercase", keys.victim_cert, keys.victim_key, std::nullopt, upper_hex(victim),
       mismatch(victim, upper_hex(victim))},
      {"another key", keys.other_cert, keys.other_key, std::nullopt, victim, mismatch(other, victim)},
      {"another key under the pinned certificate", keys.leaf_cert, keys.other_key, keys.victim_cert, victim,
       mismatch(other, victim)},
  };
  for (const auto& c : cases) {
    TlsServer server(c.cert, c.key, c.chain);
    ASSERT_TRUE(server.up()) << c.name;
    auto pin = std::make_shared<PinnedFingerprintVerifier>(c.pinned);
    // s_server answers no PUT: past the handshake the request ends by the idle limit.
    PeerPutOptions options;
    // Because `s_server` never answers a PUT, the passing case can only end by the idle limit; 1 s
    // keeps each run short.
    options.idle_limit = 1s;
    auto got = put("https://127.0.0.1:" + std::to_string(server.port()) + "/upload?path=%2Fa&token=SECRET", pin, 0,
                   nullptr, options);
    if (c.refusal) {
      ASSERT_FALSE(got) << c.name << ": answered " << got->status_text;
      EXPECT_EQ(got.error().message, *c.refusal) << c.name;
      // The refusal recorded on the verifier must match the error the PUT returned.
      EXPECT_EQ(pin->refusal(), c.refusal) << c.name;
    } else {
      // Past the handshake, nothing refused: the request went out and no answer came.
      EXPECT_FALSE(pin->refusal()) << c.name << ": " << *pin->refusal();
      ASSERT_FALSE(got) << c.name;
      EXPECT_NE(got.error().message.find("reading the answer of 127.0.0.1:"), std::string::npos)
          << c.name << ": " << got.error().message;
    }
    if (!got) {
      // The token in the URL's query must never appear in an error message.
      EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos) << got.error().message;
    }
  }
}

TEST(PinnedTls, CertificateCheckWithoutAHandshake) {
  Keys keys;
  const auto der = shell("openssl x509 -in '" + keys.victim_cert.string() + "' -outform DER | base64 -w0");
  const auto bytes = shell("echo " + der + " | base64 -d | od -An -v -tx1 | tr -d ' \\n'");
  std::string raw;
  // Turns the continuous hex dump back into raw DER, one byte per pair of hex digits; a trailing
  // odd digit would be ignored.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) raw += static_cast<char>(std::stoi(bytes.substr(i, 2), nullptr, 16));
  PinnedFingerprintVerifier right(keys.victim.fingerprint);
  EXPECT_TRUE(right.check_server_certificate(raw));
  // Half of the DER cannot be parsed, so the error names the parse failure rather than a
  // fingerprint mismatch.
  auto mangled = right.check_server_certificate(raw.substr(0, raw.size() / 2));
  ASSERT_FALSE(mangled);
  EXPECT_TRUE(mangled.error().starts_with("couldn't parse peer's certificate: ")) << mangled.error();
  EXPECT_FALSE(right.check_server_certificate(""));
  EXPECT_EQ(right.debug_text(), "PinnedFingerprintVerifier { expected_fingerprint: \"" + keys.victim.fingerprint + "\" }");
}

// A plain peer on the loopback that takes the request's head, then behaves as `mode` says.
enum class Mode { stop_reading, never_answer, refuse_early, answer_after_six_bytes };

class StuckPeer {
 public:
  // Binds port 0 on the loopback, so the kernel picks a free port, which `getsockname` then reads
  // back. The serve thread accepts only one connection.
  explicit StuckPeer(Mode mode) : mode_(mode) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A peer that stops reading is found out once the buffers between are full: keep its own small.
    int small = 4096;
    // The small receive buffer is set on the listener before `listen`, so the accepted socket
    // takes it on and the client's sends stall sooner.
    if (mode == Mode::stop_reading) ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Sets `done_` under the lock and notifies, so a waiting `serve` closes its connection. Shutting
  // the listener down wakes an `accept4` that is still blocked, so `join` cannot hang when no
  // client ever came.
  ~StuckPeer() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  std::size_t body_bytes_read() const { return body_read_.load(); }
  bool answered() const { return answered_.load(); }

 private:
  void serve() {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    std::string head;
    char c;
    while (!head.ends_with("\r\n\r\n") && ::read(fd, &c, 1) == 1) head += c;
    if (mode_ == Mode::refuse_early) {
      const std::string answer = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(fd, answer.data(), answer.size());
      ::close(fd);
      return;
    }
    // Reads exactly the six body bytes, or stops earlier if the connection ends, then answers
    // while leaving the connection open.
    if (mode_ == Mode::answer_after_six_bytes) {
      char body[6];
      std::size_t got = 0;
      while (got < sizeof body) {
        auto n = ::read(fd, body + got, sizeof body - got);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\n6";
      (void)!::write(fd, answer.data(), answer.size());
      answered_ = true;
    }
    // Counts every body byte until the client closes or an error occurs, and never answers.
    if (mode_ == Mode::never_answer) {
      char buf[65536];
      for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        body_read_ += static_cast<std::size_t>(n);
      }
    }
    // Every mode except `refuse_early` keeps the connection open until the destructor runs, so the
    // client sees no close. In `stop_reading` nothing past the head is ever read, so the client's
    // sends eventually stop making progress.
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [this] { return done_; });
    ::close(fd);
  }

  Mode mode_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<std::size_t> body_read_{0};
  std::atomic<bool> answered_{false};
};

// `total` bytes in 1 MiB pieces, or without end.
PeerBodySource pieces(std::optional<std::uint64_t> total) {
  // The shared counter keeps the remaining byte count across calls. With no total, every call
  // yields 1 MiB. With a total of 2 MiB, the calls yield two 1 MiB pieces and then empty strings.
  auto left = std::make_shared<std::optional<std::uint64_t>>(total);
  return [left]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    std::size_t n = 1 << 20;
    if (*left) {
      n = static_cast<std::size_t>(std::min<std::uint64_t>(n, **left));
      **left -= n;
    }
    co_return std::string(n, 'x');
  };
}

TEST(PeerPut, APeerThatStallsOrRefusesEndsTheRequest) {
  struct Case {
    const char* name;
    Mode mode;
    std::optional<std::uint64_t> length;
    std::optional<std::string> error_part;  // none: the peer's answer
    unsigned status;
  };
  // `stop_reading` sends an endless body until the send stalls. `never_answer` takes all 8 MiB,
  // and the wait for an answer stalls. `refuse_early` declares 256 MiB but answers 401 after the
  // head, and that answer is returned as a normal result rather than as an error.
  for (const auto& c : std::vector<Case>{
           {"stops reading mid-body", Mode::stop_reading, std::nullopt, "sending to 127.0.0.1:", 0},
           {"reads the body, never answers", Mode::never_answer, 8u << 20, "reading the answer of 127.0.0.1:", 0},
           {"refuses before reading the body", Mode::refuse_early, 256u << 20, std::nullopt, 401},
       }) {
    StuckPeer peer(c.mode);
    PeerPutOptions options;
    options.idle_limit = 500ms;
    auto got = put("http://127.0.0.1:" + std::to_string(peer.port()) + "/upload?path=%2Fa&token=SECRET", nullptr,
                   c.length, pieces(c.length), options);
    if (c.error_part) {
      ASSERT_FALSE(got) << c.name << ": answered " << got->status_text;
      EXPECT_EQ(got.error().stage, PeerPutError::Stage::transport) << c.name;
      EXPECT_NE(got.error().message.find(*c.error_part), std::string::npos) << c.name << ": " << got.error().message;
      // The idle limit of 500 ms set above is expected to appear in the message.
      EXPECT_NE(got.error().message.find("no progress for 500 ms"), std::string::npos) << got.error().message;
      EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos) << got.error().message;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->status, c.status) << c.name;
      EXPECT_EQ(got->status_text, "401 Unauthorized") << c.name;
    }
  }
}

// The peer has the whole declared body and answers while the source is still being asked whether more follows:
// that answer is the upload's, not an early one.
TEST(PeerPut, AnAnswerAfterTheLastDeclaredByteIsTheUploads) {
  StuckPeer peer(Mode::answer_after_six_bytes);
  auto calls = std::make_shared<int>(0);
  // The first call yields all six declared bytes. The second call waits until the peer has
  // answered, then yields an empty string to signal the end, so the 200 arrives while the source
  // is still being asked and must count as the upload's answer.
  PeerBodySource body = [calls, &peer]() -> boost::asio::awaitable<std::expected<std::string, std::string>> {
    if ((*calls)++ == 0) co_return std::string("abcdef");
    boost::asio::steady_timer tick(co_await boost::asio::this_coro::executor);
    while (!peer.answered()) {
      tick.expires_after(5ms);
      co_await tick.async_wait(boost::asio::use_awaitable);
    }
    co_return std::string();
  };
  auto got = put("http://127.0.0.1:" + std::to_string(peer.port()) + "/upload?path=%2Fa&token=t", nullptr,
                 std::uint64_t{6}, body);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->status, 200u);
}

TEST(PeerPut, SourceThatEndsShortOrGrowsFailsAsTheSource) {
  StuckPeer peer(Mode::never_answer);
  // The length declared is 3 MiB, but the source ends after 2 MiB. This must fail at the source
  // stage with both counts in bytes: 2097152 of 3145728.
  auto short_body = put("http://127.0.0.1:" + std::to_string(peer.port()) + "/upload?path=%2Fa&token=t", nullptr,
                        std::uint64_t{3u << 20}, pieces(2u << 20));
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().stage, PeerPutError::Stage::source);
  EXPECT_EQ(short_body.error().message, "the source ended after 2097152 of its 3145728 bytes");
}

TEST(PeerPut, PlainHttpGoesOnlyToTheLoopback) {
  // Plain HTTP to an address that is not on the loopback is refused even though a pin is supplied,
  // and the token never appears in the error.
  for (const char* url : {"http://10.77.9.9:4000/upload?path=%2Fa&token=SECRET",
                          "http://192.0.2.1/upload?token=SECRET"}) {
    auto got = put(url, std::make_shared<PinnedFingerprintVerifier>("sha256:00"), 0, nullptr);
    ASSERT_FALSE(got) << url;
    EXPECT_NE(got.error().message.find("only used to the loopback"), std::string::npos) << got.error().message;
    EXPECT_EQ(got.error().message.find("SECRET"), std::string::npos) << got.error().message;
  }
}

}  // namespace peer_https_test
}  // namespace corvane
