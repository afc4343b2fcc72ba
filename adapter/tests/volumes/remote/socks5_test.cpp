#include "volumes/remote/socks5.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

namespace corvane::socks5 {
namespace socks5_test {

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(char(v));
  return out;
}

TEST(Socks5, GreetingOffersOnlyNoAuthentication) { EXPECT_EQ(encode_greeting(), bytes({5, 1, 0})); }

TEST(Socks5, ConnectRequestKnownAnswers) {
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1", 22, bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 22})},
      {"10.1.2.3", 2222, bytes({5, 1, 0, 1, 10, 1, 2, 3, 0x08, 0xae})},
      {"::1", 443, bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb})},
      {"example.org", 22, bytes({5, 1, 0, 3, 11}) + "example.org" + bytes({0, 22})},
      // Not an address literal: the proxy resolves it.
      {"127.0.0.1.nip.io", 65535, bytes({5, 1, 0, 3, 16}) + "127.0.0.1.nip.io" + bytes({0xff, 0xff})},
      {std::string(255, 'a'), 1, bytes({5, 1, 0, 3, 255}) + std::string(255, 'a') + bytes({0, 1})},
  };
  for (const auto& c : cases) {
    auto got = encode_connect(c.host, c.port);
    ASSERT_TRUE(got) << c.host;
    EXPECT_EQ(*got, c.want) << c.host;
  }
}

TEST(Socks5, RefusesNamesTheLengthFieldCannotCarry) {
  auto long_name = encode_connect(std::string(256, 'a'), 22);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(long_name.error().message, "host name longer than 255 bytes");
  EXPECT_FALSE(encode_connect("", 22));
}

TEST(Socks5, MethodReply) {
  EXPECT_TRUE(check_method_reply(bytes({5, 0})));
  EXPECT_EQ(check_method_reply(bytes({5, 0xff})).error().message, "the proxy requires authentication");
  EXPECT_EQ(check_method_reply(bytes({5, 2})).error().message, "the proxy requires authentication");
  EXPECT_EQ(check_method_reply(bytes({4, 0})).error().message, "not a SOCKS5 proxy");
  EXPECT_FALSE(check_method_reply(bytes({5})));
}

TEST(Socks5, ConnectReplies) {
  struct Case {
    std::string reply;
    std::size_t length;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {bytes({5, 0, 0, 1, 127, 0, 0, 1, 0x1f, 0x90}), 10, ""},
      {bytes({5, 0, 0, 4}) + std::string(16, '\0') + bytes({0, 80}), 22, ""},
      {bytes({5, 0, 0, 3, 4}) + "host" + bytes({0, 80}), 11, ""},
      {bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0}), 10, "connection refused"},
      {bytes({5, 4, 0, 1, 0, 0, 0, 0, 0, 0}), 10, "host unreachable"},
      {bytes({5, 1, 0, 1, 0, 0, 0, 0, 0, 0}), 10, "general SOCKS server failure"},
      {bytes({5, 0x42, 0, 1, 0, 0, 0, 0, 0, 0}), 10, "unknown reply code 66"},
  };
  for (const auto& c : cases) {
    auto length = connect_reply_length(c.reply.substr(0, 5));
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, c.length);
    auto checked = check_connect_reply(c.reply);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().message;
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().kind, ErrorKind::Other);
      EXPECT_EQ(checked.error().message, c.error);
    }
  }
  EXPECT_FALSE(connect_reply_length(bytes({5, 0, 0, 9, 0})));
  EXPECT_FALSE(connect_reply_length(bytes({4, 0, 0, 1, 0})));
  EXPECT_FALSE(check_connect_reply(bytes({5, 0, 0, 1, 0, 0})));  // cut short
}

// A proxy that answers with fixed bytes, for the exchange over a real socket.
class ScriptedProxy {
 public:
  explicit ScriptedProxy(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      std::abort();
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      char buf[512];
      // Greeting (3 bytes), then the request: read what comes, answer all at once after the request.
      std::size_t seen = 0;
      while (seen < 3) seen += std::max<ssize_t>(0, ::read(peer, buf, 3 - seen));
      [[maybe_unused]] auto a = ::write(peer, answer_.data(), 2);
      ssize_t n = ::read(peer, buf, sizeof buf);
      if (n > 0) request_.assign(buf, std::size_t(n));
      [[maybe_unused]] auto b = ::write(peer, answer_.data() + 2, answer_.size() - 2);
      ::close(peer);
    });
  }
  ~ScriptedProxy() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  const std::string& request() const { return request_; }

 private:
  std::string answer_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST(Socks5, ExchangeOverASocket) {
  {
    ScriptedProxy proxy(bytes({5, 0, 5, 0, 0, 1, 10, 0, 0, 1, 0, 22}));
    auto fd = socks5_connect("127.0.0.1", proxy.port(), "files.example", 22, -1);
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_GE(fd->get(), 0);
    fd->reset();
  }
  {
    ScriptedProxy proxy(bytes({5, 0, 5, 5, 0, 1, 0, 0, 0, 0, 0, 0}));
    auto fd = socks5_connect("127.0.0.1", proxy.port(), "files.example", 22, -1);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().kind, ErrorKind::Other);
    EXPECT_EQ(fd.error().message, "SOCKS5 proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": connection refused");
  }
  {
    ScriptedProxy proxy(bytes({5, 0xff}));
    auto fd = socks5_connect("127.0.0.1", proxy.port(), "files.example", 22, -1);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().message,
              "SOCKS5 proxy 127.0.0.1:" + std::to_string(proxy.port()) + ": the proxy requires authentication");
  }
}

TEST(Socks5, UnreachableProxyKeepsTheConnectErrorsKind) {
  // A port we bound but do not listen on refuses connections.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::uint16_t port = ntohs(addr.sin_port);
  auto got = socks5_connect("127.0.0.1", port, "files.example", 22, -1);
  ::close(fd);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "SOCKS5 proxy 127.0.0.1:" + std::to_string(port) + ": Connection refused");
  EXPECT_NE(got.error().kind, ErrorKind::InvalidInput);

  auto too_long = socks5_connect("127.0.0.1", port, std::string(300, 'h'), 22, -1);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message,
            "SOCKS5 proxy 127.0.0.1:" + std::to_string(port) + ": host name longer than 255 bytes");
}

}  // namespace socks5_test
}  // namespace corvane::socks5
