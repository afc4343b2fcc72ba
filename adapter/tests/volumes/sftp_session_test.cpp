// The SFTP session under faults, with sftp-server behind a relay that drops or delays chosen replies: the per-request
// deadline, a late HANDLE answered with CLOSE, the operation limit of a slow listing, and the end of the stream.
// Deadlines are shortened through the options; the relay's delays are causes, never expected timings.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "base/panic.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "volumes/remote/sftp_provider.hpp"
#include "volumes/sftp_test_server.hpp"

namespace corvane::sftp_session_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using corvane::testing::run_coro;
using corvane::testing::TempDir;
using namespace corvane::sftp_test_server;

struct Rig {
  TempDir dir;
  ServerProcess server;
  std::shared_ptr<FaultRelay> relay = std::make_shared<FaultRelay>(server.transport());
  std::string at(const std::string& name) const { return (dir / name).string(); }
};

asio::awaitable<std::shared_ptr<sftp::Session>> start_session(std::shared_ptr<sftp::Transport> transport,
                                                              std::chrono::milliseconds request_timeout) {
  sftp::SessionOptions options;
  options.request_timeout = request_timeout;
  auto session = co_await sftp::Session::start(std::move(transport), options);
  if (!session) throw std::runtime_error(session.error().message);
  co_return *session;
}

Fault drop_type(std::string_view body, sftp::PacketType type) {
  return packet_type(body) == type ? Fault{Fault::Kind::Drop, {}} : Fault{};
}

TEST(SftpSession, UnansweredRequestFailsWithTimeoutAndALateReplyIsDropped) {
  Rig rig;
  std::ofstream(rig.dir / "f") << "x";
  // The first ATTRS comes after its request gave up, while a second request (whose own reply is held back a little)
  // waits: the session must drop it, not hand it to the one waiting.
  std::atomic<int> attrs_seen{0};
  std::atomic<int> status_seen{0};
  rig.relay->set_rule([&attrs_seen, &status_seen](std::string_view body) {
    if (packet_type(body) == sftp::PacketType::Attrs && attrs_seen++ == 0) return Fault{Fault::Kind::Delay, 1300ms};
    if (packet_type(body) == sftp::PacketType::Status && status_seen++ == 0) return Fault{Fault::Kind::Delay, 600ms};
    return Fault{};
  });
  run_coro([](Rig& rig) -> asio::awaitable<void> {
    auto session = co_await start_session(rig.relay, 1000ms);
    SftpProvider provider("sftp://u@h:22", session, nullptr);
    auto first = co_await provider.stat(rig.at("f"));
    EXPECT_FALSE(first);
    if (!first) {
      EXPECT_EQ(first.error().kind, ErrorKind::Other);
      EXPECT_EQ(first.error().message, "Timeout");
    }
    auto second = co_await provider.stat(rig.at("none"));
    EXPECT_FALSE(second);
    if (!second) {
      EXPECT_EQ(second.error().message, "No such file or directory");
    }
    auto third = co_await provider.stat(rig.at("f"));
    EXPECT_TRUE(third && third->size == 1);
    EXPECT_TRUE(session->is_open());
  }(rig));
}

TEST(SftpSession, AHandleThatComesAfterTheTimeoutIsClosed) {
  Rig rig;
  std::ofstream(rig.dir / "f") << "x";
  rig.relay->set_rule([](std::string_view body) {
    if (packet_type(body) == sftp::PacketType::Handle) return Fault{Fault::Kind::Delay, 500ms};
    return Fault{};
  });
  run_coro([](Rig& rig) -> asio::awaitable<void> {
    auto session = co_await start_session(rig.relay, 150ms);
    const std::size_t baseline = rig.server.open_descriptors();
    SftpProvider provider("sftp://u@h:22", session, nullptr);
    auto reader = co_await provider.open_read(rig.at("f"), 0);
    EXPECT_FALSE(reader);
    if (!reader) {
      EXPECT_EQ(reader.error().message, "Timeout");
    }
    auto listing = co_await provider.list(rig.dir.path().string());
    EXPECT_FALSE(listing);
    // The server opened both; each late handle is closed by the session, so the server ends with none.
    auto closes = [&rig] {
      int n = 0;
      for (const auto& body : rig.relay->sent()) n += packet_type(body) == sftp::PacketType::Close;
      return n;
    };
    EXPECT_TRUE(co_await eventually([&] { return closes() == 2; }));
    EXPECT_TRUE(co_await eventually([&] { return rig.server.open_descriptors() == baseline; }))
        << rig.server.open_descriptors() << " descriptors, " << baseline << " before";
  }(rig));
}

TEST(SftpSession, ASlowListingRunsIntoTheOperationLimit) {
  Rig rig;
  // sftp-server answers a READDIR with at most 100 names: 1000 entries take more than ten replies.
  for (int i = 0; i < 1000; ++i) std::ofstream(rig.dir / ("f" + std::to_string(i)));
  rig.relay->set_rule([](std::string_view body) {
    if (packet_type(body) == sftp::PacketType::Name) return Fault{Fault::Kind::Delay, 200ms};
    return Fault{};
  });
  run_coro([](Rig& rig) -> asio::awaitable<void> {
    auto session = co_await start_session(rig.relay, 5s);
    const std::size_t baseline = rig.server.open_descriptors();
    SftpProvider provider("sftp://u@h:22", session, nullptr, SftpProviderOptions{1000ms});
    auto listing = co_await provider.list_with_metadata(rig.dir.path().string());
    EXPECT_FALSE(listing);
    if (!listing) {
      EXPECT_EQ(listing.error().kind, ErrorKind::TimedOut);
      EXPECT_EQ(listing.error().message, "SFTP read_dir timed out after 1s");
    }
    // The abandoned listing's folder handle is closed too.
    EXPECT_TRUE(co_await eventually([&] { return rig.server.open_descriptors() == baseline; }));
  }(rig));
}

TEST(SftpSession, EveryRequestFailsWithSessionClosedOnceTheServerIsGone) {
  Rig rig;
  std::ofstream(rig.dir / "f") << "x";
  rig.relay->set_rule([](std::string_view body) { return drop_type(body, sftp::PacketType::Attrs); });
  run_coro([](Rig& rig) -> asio::awaitable<void> {
    auto session = co_await start_session(rig.relay, 5s);
    SftpProvider provider("sftp://u@h:22", session, nullptr);
    EXPECT_TRUE(session->is_open());
    // One request waits for a reply that never comes; the server's exit ends it before its deadline.
    auto stop = [&rig]() -> asio::awaitable<void> {
      co_await eventually([&rig] {
        for (const auto& body : rig.relay->sent())
          if (packet_type(body) == sftp::PacketType::Lstat) return true;
        return false;
      });
      rig.server.stop();
    };
    auto pending = co_await (provider.stat(rig.at("f")) && stop());
    EXPECT_FALSE(pending);
    if (!pending) {
      EXPECT_EQ(pending.error().message, "session closed");
    }
    EXPECT_FALSE(session->is_open());
    auto later = co_await provider.create_dir(rig.at("d"));
    EXPECT_FALSE(later);
    if (!later) {
      EXPECT_EQ(later.error().kind, ErrorKind::Other);
      EXPECT_EQ(later.error().message, "session closed");
    }
  }(rig));
}

TEST(SftpSession, StartFailsWithTimeoutWhenVersionNeverComes) {
  Rig rig;
  rig.relay->set_rule([](std::string_view body) { return drop_type(body, sftp::PacketType::Version); });
  run_coro([](Rig& rig) -> asio::awaitable<void> {
    sftp::SessionOptions options;
    options.request_timeout = 100ms;
    auto session = co_await sftp::Session::start(rig.relay, options);
    EXPECT_FALSE(session);
    if (!session) {
      EXPECT_EQ(session.error().message, "Timeout");
    }
  }(rig));
}

TEST(SftpSession, VersionFlagsAndLimitsOfOpenSsh) {
  Rig rig;
  run_coro([](Rig& rig) -> asio::awaitable<void> {
    auto session = co_await start_session(rig.relay, 5s);
    EXPECT_EQ(session->version(), 3u);
    EXPECT_TRUE(session->extensions().fsync);
    EXPECT_TRUE(session->extensions().hardlink);
    EXPECT_TRUE(session->extensions().statvfs);
    EXPECT_TRUE(session->extensions().limits);
    EXPECT_TRUE(session->limits());
    if (session->limits()) {
      EXPECT_GT(session->limits()->max_read, 0u);
      EXPECT_EQ(session->read_size(), std::min<std::uint64_t>(session->limits()->max_read, 262135));
    }
    // Flush asks the server to sync.
    auto file = co_await session->open(rig.at("s"), sftp::kOpenWrite | sftp::kOpenCreate);
    EXPECT_TRUE(file);
    if (!file) co_return;
    EXPECT_TRUE(co_await (*file)->write("abc"));
    EXPECT_TRUE(co_await (*file)->flush());
    EXPECT_TRUE(co_await (*file)->close());
    int fsyncs = 0;
    for (const auto& body : rig.relay->sent())
      fsyncs += packet_type(body) == sftp::PacketType::Extended && body.find("fsync@openssh.com") != std::string::npos;
    EXPECT_EQ(fsyncs, 1);
  }(rig));
}

TEST(SftpSession, AFailedWriteSurfacesAtTheNextWriteOrClose) {
  Rig rig;
  std::ofstream(rig.dir / "f") << "x";
  run_coro([](Rig& rig) -> asio::awaitable<void> {
    auto session = co_await start_session(rig.relay, 300ms);
    // Opened for reading only: every WRITE on it is refused by the server.
    auto file = co_await session->open(rig.at("f"), sftp::kOpenRead);
    EXPECT_TRUE(file);
    if (!file) co_return;
    Result<void> failed;
    for (int i = 0; i < 64 && failed; ++i) failed = co_await (*file)->write(std::string(100000, 'y'));
    auto closed = co_await (*file)->close();
    EXPECT_TRUE(!failed || !closed);
    const IoError& error = !failed ? failed.error() : closed.error();
    EXPECT_EQ(error.kind, ErrorKind::Other);
    // OpenSSH's server answers a WRITE on a handle open for reading with EBADF's status and its bare name.
    EXPECT_EQ(error.message, "No such file or directory");
  }(rig));
  std::ifstream in(rig.dir / "f");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "x");
}

}  // namespace corvane::sftp_session_test
