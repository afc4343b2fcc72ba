// The two ways an upload's body reaches a local file give the same results: raw from the socket by the pump (the
// framing of a chunked body taken apart in place), and through the HTTP parser into the writer. The same requests go
// to one server by both ways, over the same old file: the same bytes on the wire back, the same files after, the same
// next request answered or not.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <thread>

#include "http/chunked_framing.hpp"
#include "http/host_rule.hpp"
#include "http/http_listener.hpp"
#include "http/router.hpp"
#include "kit/files.hpp"
#include "kit/ports.hpp"
#include "temp_dir.hpp"
#include "test_state.hpp"
#include "transfers/file_routes.hpp"

namespace corvane {
namespace upload_ways_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;

// The body as the parser hands it over: the route cannot take the connection raw, so it copies through the writer.
class ThroughParser final : public RequestBody {
 public:
  explicit ThroughParser(std::shared_ptr<RequestBody> inner) : inner_(std::move(inner)) {}
  asio::awaitable<Result<std::string>> read_some(std::size_t max) override { return inner_->read_some(max); }
  bool complete() const override { return inner_->complete(); }

 private:
  std::shared_ptr<RequestBody> inner_;
};

// Each byte tells its place, so a piece out of order, lost or doubled shows.
std::string telling_bytes(std::size_t n) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) & 0xff);
  return out;
}

// The body in chunks whose sizes cycle through odd lengths, with extensions on some, without its last chunk.
std::string chunks_of(std::string_view body) {
  static constexpr std::size_t kSizes[] = {1, 7, 4093, 65537, 3, 1048577, 262143};
  std::string out;
  char line[64];
  for (std::size_t at = 0, k = 0; at < body.size(); ++k) {
    const std::size_t n = std::min(kSizes[k % std::size(kSizes)], body.size() - at);
    std::snprintf(line, sizeof line, k % 4 == 1 ? "%zx;name=value\r\n" : k % 4 == 3 ? "%zX;q=\"a;b\"\r\n" : "%zx\r\n",
                  n);
    out += line;
    out.append(body.substr(at, n));
    out += "\r\n";
    at += n;
  }
  return out;
}

// The body in chunks of the given sizes, in turn; without its last chunk.
std::string chunks_sized(std::string_view body, std::initializer_list<std::size_t> sizes) {
  std::string out;
  char line[32];
  const std::vector<std::size_t> cycle(sizes);
  for (std::size_t at = 0, k = 0; at < body.size(); ++k) {
    const std::size_t n = std::min(cycle[k % cycle.size()], body.size() - at);
    std::snprintf(line, sizeof line, "%zx\r\n", n);
    out += line;
    out.append(body.substr(at, n));
    out += "\r\n";
    at += n;
  }
  return out;
}

std::string many_tiny_chunks(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += "1\r\n" + std::string(1, static_cast<char>('a' + i % 26)) + "\r\n";
  return out;
}

class UploadWays : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = testing::free_port();
    auto routes = std::make_shared<RouteTable>();
    FileRouteContext context(testing::make_test_state());
    routes->add_streaming_body("/upload", "PUT", [context](HttpRequest request, std::shared_ptr<RequestBody> body) {
      if (request.query().find("way=parser") != std::string_view::npos)
        body = std::make_shared<ThroughParser>(std::move(body));
      return serve_upload(context, std::move(request), std::move(body));
    });
    routes->add("/healthz", "GET", healthz);
    server_ = std::make_shared<HttpServer>(
        io_.get_executor(), std::move(routes), std::make_shared<const CorsLayer>(std::vector<std::string>{}), nullptr,
        HttpServer::Options{.name = "plain", .grace = grace_, .hosts = HostRule::loopback(port_)});
    auto acceptor = HttpServer::bind(io_.get_executor(), tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port_));
    ASSERT_TRUE(acceptor) << acceptor.error();
    served_ = asio::co_spawn(io_, server_->serve(std::move(*acceptor)), asio::use_future);
    for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) server_->shutdown();
    if (served_.valid()) served_.wait_for(std::chrono::seconds(30));
    // An upload's pool jobs (a pump's turn, a writer's close) can outlast the server's stop, and they complete onto
    // this io_context: it must outlive them. It runs out of work once they are done.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !io_.stopped() && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io_.stop();
    for (auto& t : runners_) t.join();
  }

  struct Sending {
    bool cut = false;      // the client stops sending after the request (no next request follows)
    bool dribble = false;  // in pieces of a few bytes with pauses, so every head lies across reads
    std::size_t stride = 0;  // else in pieces this large (each its own segment),
    int pause_us = 20000;    // each followed by this pause (20 ms: long enough for the reader to wait)
  };

  int connect_client() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return fd;
  }

  // Everything the server sends until it closes, its Date lines aside; `fd` is closed after.
  static std::string answer_on(int fd) {
    std::string answer;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::string kept;
    for (std::size_t at = 0; at < answer.size();) {
      auto eol = answer.find("\r\n", at);
      eol = eol == std::string::npos ? answer.size() : eol + 2;
      if (answer.compare(at, 6, "Date: ") != 0) kept.append(answer, at, eol - at);
      at = eol;
    }
    return kept;
  }

  // Everything the server sent back, its Date lines aside.
  std::string exchange(const std::string& request, Sending how) {
    const int fd = connect_client();
    const std::size_t piece = how.dribble ? 3 : how.stride > 0 ? how.stride : request.size();
    for (std::size_t off = 0; off < request.size();) {
      // A server that answered early and closed may refuse the rest; the answer is read all the same.
      const ssize_t n = ::send(fd, request.data() + off, std::min(piece, request.size() - off), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
      if (how.dribble) ::usleep(300);
      if (how.stride > 0 && how.pause_us > 0) ::usleep(how.pause_us);
    }
    if (how.cut) ::shutdown(fd, SHUT_WR);
    return answer_on(fd);
  }

  // A folder's files and their contents, once no temporary is left in it.
  std::map<std::string, std::string> files_in(const fs::path& dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      std::map<std::string, std::string> files;
      bool temporary = false;
      for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto name = fs::relative(e.path(), dir).string();
        temporary = temporary || name.find(".corvane-") != std::string::npos;
        files[name] = e.is_regular_file() ? testing::read_file(e.path()) : "<folder>";
      }
      if (!temporary || std::chrono::steady_clock::now() > deadline) return files;
      ::usleep(20000);
    }
  }

  std::string head(const fs::path& dest, std::string_view way, std::string_view framing) const {
    return "PUT /upload?path=" + dest.string() + "&token=ABCD-EFGH&way=" + std::string(way) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + std::string(framing) + "\r\n";
  }
  std::string next_request() const {
    return "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nConnection: close\r\n\r\n";
  }

  asio::io_context io_{2};
  std::chrono::milliseconds grace_{10000};
  std::uint16_t port_ = 0;
  std::shared_ptr<HttpServer> server_;
  std::future<std::expected<void, std::string>> served_;
  std::vector<std::thread> runners_;
  testing::TempDir dir_;
};

TEST_F(UploadWays, BothWaysGiveTheSameAnswersAndFiles) {
  const std::string chunked = "Transfer-Encoding: chunked\r\n";
  const std::string big = telling_bytes((3 << 20) + 12345);
  const std::string huge = telling_bytes((5 << 20) + 3);
  std::string tiny;
  for (int i = 0; i < 20000; ++i) tiny += static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string framing;  // the head's lines about the body
    std::string body;     // as sent
    std::string stored;   // what a successful upload stores; unused for failures
    int status;
    Sending how;
  };
  const Case cases[] = {
      // Well-formed bodies.
      {"odd chunk sizes and extensions", chunked, chunks_of(big) + "0\r\n\r\n", big, 200, {}},
      {"one chunk larger than any read", chunked, "500003\r\n" + huge + "\r\n0\r\n\r\n", huge, 200, {}},
      {"many one-byte chunks", chunked, many_tiny_chunks(tiny.size()) + "0\r\n\r\n", tiny, 200, {}},
      {"upper-case sizes, leading zeros", chunked, "000A\r\n0123456789\r\n00\r\n\r\n", "0123456789", 200, {}},
      {"trailers", chunked, "5\r\nhello\r\n0\r\nX-Sum: 1\r\nY: two\r\n\r\n", "hello", 200, {}},
      {"extension on the last chunk", chunked, "5\r\nhello\r\n0;end=yes\r\n\r\n", "hello", 200, {}},
      {"empty", chunked, "0\r\n\r\n", "", 200, {}},
      {"dribbled", chunked, chunks_of(telling_bytes(300)) + "0\r\nX: y\r\n\r\n", telling_bytes(300), 200,
       {.dribble = true}},
      {"told before sending", chunked + "Expect: 100-continue\r\n", chunks_of(big) + "0\r\n\r\n", big, 200, {}},
      {"stated length", "Content-Length: " + std::to_string(big.size()) + "\r\n", big, big, 200, {}},
      {"stated length of zero", "Content-Length: 0\r\n", "", "", 200, {}},
      // Bodies that pause part-way, with what came before the pause not yet written, and bodies whose end comes with
      // the client's end of sending.
      {"stated length in pauses", "Content-Length: " + std::to_string(big.size()) + "\r\n", big, big, 200,
       {.stride = 300007}},
      {"chunked in pauses", chunked, chunks_of(big) + "0\r\n\r\n", big, 200, {.stride = 300007}},
      // Many small segments: more pieces of buffer than a pipe has slots for, before a piece is whole.
      {"stated length in small segments", "Content-Length: " + std::to_string(big.size()) + "\r\n", big, big, 200,
       {.stride = 997, .pause_us = 0}},
      {"chunked in small segments", chunked, chunks_of(big) + "0\r\n\r\n", big, 200, {.stride = 997, .pause_us = 0}},
      {"stated length, then the client stops sending", "Content-Length: " + std::to_string(big.size()) + "\r\n",
       big, big, 200, {.cut = true}},
      {"chunked, then the client stops sending", chunked, chunks_of(big) + "0\r\n\r\n", big, 200, {.cut = true}},
      // Malformed framing: refused in the parser's words, the old file kept.
      {"size not hex", chunked, "zz\r\nhello\r\n0\r\n\r\n", "", 500, {}},
      {"data longer than its size", chunked, "3\r\nhello\r\n0\r\n\r\n", "", 500, {}},
      {"size past 64 bits", chunked, "10000000000000000\r\nx\r\n0\r\n\r\n", "", 500, {}},
      {"bad extension", chunked, "5;=x\r\nhello\r\n0\r\n\r\n", "", 500, {}},
      // Lines that never end in CRLF: the framing waits for more until the client stops sending.
      {"bare line feeds", chunked, "5\nhello\n0\n\n", "", 500, {.cut = true}},
      {"bad trailer", chunked, "5\r\nhello\r\n0\r\nBad Name: x\r\n\r\n", "", 500, {}},
      {"bad after megabytes", chunked, chunks_of(big) + "zz\r\n", "", 500, {}},
      // A chunk's head and the trailers are bounded, wherever their bytes happen to end.
      {"a chunk head just within its bound", chunked, "5;" + std::string(16000, 'e') + "\r\nhello\r\n0\r\n\r\n",
       "hello", 200, {}},
      {"a chunk head past its bound", chunked, "5;" + std::string(20000, 'e') + "\r\nhello\r\n0\r\n\r\n", "", 500,
       {}},
      {"a chunk head past its bound, in small segments", chunked,
       "5;" + std::string(20000, 'e') + "\r\nhello\r\n0\r\n\r\n", "", 500, {.stride = 997, .pause_us = 0}},
      {"a chunk head past its bound after megabytes", chunked,
       chunks_of(big) + "5;" + std::string(20000, 'e') + "\r\nhello\r\n0\r\n\r\n", "", 500, {}},
      {"trailers past their bound", chunked, "5\r\nhello\r\n0\r\nX: " + std::string(20000, 'v') + "\r\n\r\n", "",
       500, {}},
      {"a chunk head that never ends", chunked, "5;" + std::string(200000, 'e'), "", 500, {.cut = true}},
      // Bodies read in whole pieces, whose writes may queue behind the reads, around pieces read short.
      {"chunks of a MiB", chunked, chunks_sized(huge, {1 << 20}) + "0\r\n\r\n", huge, 200, {}},
      {"large and tiny chunks in turn", chunked, chunks_sized(huge, {300000, 1, 2, 3, 200000, 5}) + "0\r\n\r\n",
       huge, 200, {}},
      {"chunks of a MiB, pieces across pauses", chunked, chunks_sized(huge, {1 << 20}) + "0\r\n\r\n", huge, 200,
       {.stride = 700001, .pause_us = 3000}},
      {"chunks of a MiB in small segments", chunked, chunks_sized(big, {1 << 20}) + "0\r\n\r\n", big, 200,
       {.stride = 997, .pause_us = 0}},
      {"chunks of a MiB, then the client stops sending", chunked, chunks_sized(huge, {1 << 20}) + "0\r\n\r\n", huge,
       200, {.cut = true}},
      {"trailers after megabytes", chunked, chunks_sized(huge, {1 << 20}) + "0\r\nX-Sum: 1\r\n\r\n", huge, 200, {}},
      {"bad head after megabytes of large chunks", chunked, chunks_sized(huge, {1 << 20}) + "1;=\r\nx\r\n0\r\n\r\n", "",
       500, {}},
      {"cut after megabytes of large chunks", chunked, chunks_sized(huge, {1 << 20}).substr(0, (4 << 20) + 100), "",
       500, {.cut = true}},
      // Bodies cut short: the client stops sending and waits for the answer.
      {"cut in a chunk's data", chunked, "10\r\nabc", "", 500, {.cut = true}},
      {"cut in a chunk's head", chunked, chunks_of(big) + "1", "", 500, {.cut = true}},
      {"cut before the last chunk", chunked, chunks_of(big), "", 500, {.cut = true}},
      {"cut in the trailers", chunked, "5\r\nhello\r\n0\r\nX: 1\r\n", "", 500, {.cut = true}},
      {"cut short of its length", "Content-Length: " + std::to_string(big.size() + 1) + "\r\n", big, "", 500,
       {.cut = true}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> results[2];
    std::string answers[2];
    const char* ways[2] = {"parser", "raw"};
    for (int w = 0; w < 2; ++w) {
      SCOPED_TRACE(ways[w]);
      // Over an old file, in a folder of each way's own.
      const fs::path folder = dir_.path() / std::to_string(n) / ways[w];
      fs::create_directories(folder);
      testing::write_file(folder / "file.bin", "old content");
      std::string request = head(folder / "file.bin", ways[w], c.framing) + c.body;
      if (!c.how.cut) request += next_request();
      answers[w] = exchange(request, c.how);
      results[w] = files_in(folder);
      EXPECT_EQ(answers[w].find("HTTP/1.1 " + std::to_string(c.status)), answers[w].starts_with("HTTP/1.1 100") ? 25u : 0u)
          << answers[w].substr(0, 400);
      if (c.status == 200) {
        EXPECT_TRUE(results[w]["file.bin"] == c.stored) << "the stored bytes differ";
        if (!c.how.cut)
          EXPECT_TRUE(answers[w].ends_with("\r\n\r\nok")) << "the next request is answered: " << answers[w];
        else
          EXPECT_TRUE(answers[w].ends_with("\r\n\r\n" + std::to_string(c.stored.size()))) << answers[w];
      } else {
        EXPECT_EQ(results[w]["file.bin"], "old content");
        EXPECT_NE(answers[w].find("upload failed: "), std::string::npos) << answers[w];
      }
    }
    EXPECT_EQ(answers[0], answers[1]);
    EXPECT_TRUE(results[0] == results[1]) << "the folders differ";
    ++n;
  }
}

// A file that stops taking bytes part-way (a full disk; here a file size limit) fails the upload the same way whichever
// way the body is read, including while writes still queue behind the reads, and the old file stays.
TEST_F(UploadWays, AWriteFailingPartWayFailsTheUploadAndKeepsTheOldFile) {
  const std::string body = telling_bytes(12 << 20);
  struct Case {
    const char* name;
    std::string framing;
    std::string body;
  };
  const Case cases[] = {
      {"chunks of a MiB", "Transfer-Encoding: chunked\r\n", chunks_sized(body, {1 << 20}) + "0\r\n\r\n"},
      {"odd chunks", "Transfer-Encoding: chunked\r\n", chunks_of(body) + "0\r\n\r\n"},
      {"stated length", "Content-Length: " + std::to_string(body.size()) + "\r\n", body},
  };
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 5 << 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answers[2];
    const char* ways[2] = {"parser", "raw"};
    for (int w = 0; w < 2; ++w) {
      SCOPED_TRACE(ways[w]);
      const fs::path folder = dir_.path() / ("full-" + std::to_string(n)) / ways[w];
      fs::create_directories(folder);
      testing::write_file(folder / "file.bin", "old content");
      answers[w] = exchange(head(folder / "file.bin", ways[w], c.framing) + c.body, {});
      auto files = files_in(folder);
      EXPECT_EQ(files.size(), 1u);
      EXPECT_EQ(files["file.bin"], "old content");
      EXPECT_NE(answers[w].find("upload failed: File too large"), std::string::npos) << answers[w].substr(0, 400);
    }
    EXPECT_EQ(answers[0], answers[1]);
    ++n;
  }
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, old_handler);
}

class UploadWaysStopping : public UploadWays {
 protected:
  UploadWaysStopping() { grace_ = std::chrono::milliseconds(300); }

  // A stop that outlasts its grace period cuts an upload in progress, whichever way its body is read (the raw way
  // reads a socket the event loop is not watching meanwhile): the server ends, the old files stay, and no temporary is
  // left. The client sends `body` after the head, then `more` (if any) again and again with short pauses, so the body
  // keeps coming until the connection fails or a few seconds pass.
  void stop_during(const std::string& framing, const std::string& body, const std::string& more) {
    const char* ways[2] = {"parser", "raw"};
    int fds[2];
    fs::path folders[2];
    std::atomic<bool> quit{false};
    std::vector<std::thread> senders;
    for (int w = 0; w < 2; ++w) {
      folders[w] = dir_.path() / ways[w];
      fs::create_directories(folders[w]);
      testing::write_file(folders[w] / "file.bin", "old content");
      fds[w] = connect_client();
      const std::string request = head(folders[w] / "file.bin", ways[w], framing) + body;
      ASSERT_EQ(::send(fds[w], request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
      if (!more.empty())
        senders.emplace_back([fd = fds[w], &more, &quit] {
          const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
          while (!quit.load() && std::chrono::steady_clock::now() < until) {
            if (::send(fd, more.data(), more.size(), MSG_NOSIGNAL) <= 0) return;
            ::usleep(200);
          }
        });
    }
    // Both bodies under way.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    server_->shutdown();
    const auto served = served_.wait_for(std::chrono::seconds(5));
    quit = true;
    for (auto& t : senders) t.join();
    ASSERT_EQ(served, std::future_status::ready) << "the stop waits on an upload";
    std::string answers[2];
    for (int w = 0; w < 2; ++w) {
      SCOPED_TRACE(ways[w]);
      answers[w] = answer_on(fds[w]);
      auto files = files_in(folders[w]);
      EXPECT_EQ(files.size(), 1u);
      EXPECT_EQ(files["file.bin"], "old content");
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
};

TEST_F(UploadWaysStopping, AStopCutsAQuietUploadOfStatedLength) {
  stop_during("Content-Length: 5000000\r\n", telling_bytes((1 << 20) + 17), "");
}

TEST_F(UploadWaysStopping, AStopCutsAFlowingUploadOfStatedLength) {
  stop_during("Content-Length: 1000000000000\r\n", telling_bytes((1 << 20) + 17), telling_bytes(8192));
}

TEST_F(UploadWaysStopping, AStopCutsAQuietChunkedUpload) {
  stop_during("Transfer-Encoding: chunked\r\n", chunks_of(telling_bytes((1 << 20) + 17)), "");
}

TEST_F(UploadWaysStopping, AStopCutsAFlowingChunkedUpload) {
  stop_during("Transfer-Encoding: chunked\r\n", chunks_of(telling_bytes((1 << 20) + 17)),
              "2000\r\n" + telling_bytes(8192) + "\r\n");
}

// The framing's contract on its own: what it leaves unused comes again at the front with more behind it, and it stops
// at the body's end.
TEST(ChunkedFraming, TakesAPieceAtATimeAndStopsAtTheEnd) {
  const std::string wire = "4;x=1\r\nabcd\r\n1\r\ne\r\n0\r\nT: v\r\n\r\nNEXT";
  for (std::size_t piece = 1; piece <= wire.size(); ++piece) {
    SCOPED_TRACE(piece);
    ChunkedFraming framing;
    std::string pending, payload;
    std::size_t at = 0;
    while (!framing.done() && at < wire.size()) {
      const std::size_t n = std::min(piece, wire.size() - at);
      pending.append(wire, at, n);
      at += n;
      std::vector<std::string_view> found;
      auto used = framing.take(pending, found);
      ASSERT_TRUE(used) << used.error().message;
      for (auto s : found) payload += s;
      pending.erase(0, *used);
    }
    EXPECT_TRUE(framing.done());
    EXPECT_EQ(payload, "abcde");
    EXPECT_EQ(pending + wire.substr(at), "NEXT");
  }
  ChunkedFraming bad;
  std::vector<std::string_view> found;
  EXPECT_EQ(bad.take("g\r\n", found).error().message, "bad chunk");
  EXPECT_FALSE(bad.take("0\r\n\r\n", found)) << "a framing that failed stays failed";
  EXPECT_EQ(ChunkedFraming::cut_short().message, "partial message");
}

// A head of exactly the bound passes and one a byte longer fails, in whatever pieces it comes; likewise the trailers.
TEST(ChunkedFraming, AHeadPastItsBoundFailsHoweverItArrives) {
  const std::size_t limit = ChunkedFraming::kHeadLimit;
  struct Case {
    std::string wire;
    bool fits;
  };
  const Case cases[] = {
      {"5;" + std::string(limit - 4, 'e') + "\r\nhello\r\n0\r\n\r\n", true},
      {"5;" + std::string(limit - 3, 'e') + "\r\nhello\r\n0\r\n\r\n", false},
      // After a payload the CRLF that ends it counts with the next head.
      {"5\r\nhello\r\n1;" + std::string(limit - 6, 'e') + "\r\no\r\n0\r\n\r\n", true},
      {"5\r\nhello\r\n1;" + std::string(limit - 5, 'e') + "\r\no\r\n0\r\n\r\n", false},
      // The last chunk's head and the trailers together.
      {"5\r\nhello\r\n0\r\nX: " + std::string(limit - 12, 'v') + "\r\n\r\n", true},
      {"5\r\nhello\r\n0\r\nX: " + std::string(limit - 11, 'v') + "\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    // Even pieces, and a first piece that ends inside the first payload with all the rest in one: a take that starts
    // in a payload must not carry the parser through the next head unbounded.
    struct Feed {
      std::size_t first, then;
    };
    for (Feed feed : {Feed{1, 1}, Feed{1000, 1000}, Feed{limit, limit}, Feed{limit + 1, limit + 1},
                      Feed{c.wire.size(), c.wire.size()}, Feed{6, c.wire.size()}}) {
      SCOPED_TRACE(::testing::Message() << c.wire.size() << " bytes in pieces of " << feed.first << ", then "
                                        << feed.then);
      ChunkedFraming framing;
      std::string pending, payload;
      std::optional<IoError> failed;
      for (std::size_t at = 0; !framing.done() && !failed && at < c.wire.size();) {
        const std::size_t n = std::min(at == 0 ? feed.first : feed.then, c.wire.size() - at);
        pending.append(c.wire, at, n);
        at += n;
        std::vector<std::string_view> found;
        auto used = framing.take(pending, found);
        if (!used) {
          failed = used.error();
          break;
        }
        for (auto part : found) payload.append(part);
        pending.erase(0, *used);
      }
      if (c.fits) {
        ASSERT_FALSE(failed) << failed->message;
        EXPECT_TRUE(framing.done());
        EXPECT_EQ(payload.substr(0, 5), "hello");
      } else {
        ASSERT_TRUE(failed);
        EXPECT_EQ(failed->message, ChunkedFraming::head_too_long().message);
        EXPECT_EQ(failed->message, "header limit exceeded");
      }
    }
  }
}

}  // namespace upload_ways_test
}  // namespace corvane
