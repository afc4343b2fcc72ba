// The SFTP provider against OpenSSH's sftp-server: the thirteen operations, the status mapping, reads at offsets,
// large files through the pipelined paths with and without the server's limits, and handles closed when a file is
// dropped.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>

#include "base/panic.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "volumes/remote/sftp_provider.hpp"
#include "volumes/sftp_test_server.hpp"

namespace corvane::sftp_provider_test {

namespace asio = boost::asio;
using corvane::testing::run_coro;
using corvane::testing::TempDir;
using namespace corvane::sftp_test_server;

constexpr const char* kKey = "sftp://u@h:22";

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string pattern(std::size_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t at = 0; at < size; at += 8) {
    const std::uint64_t word = gen();
    std::memcpy(out.data() + at, &word, std::min<std::size_t>(8, size - at));
  }
  return out;
}

// A server, the relay in front of it, and a folder of the test's own.
struct Peer {
  explicit Peer(bool strip_limits = false) : relay(std::make_shared<FaultRelay>(server.transport(), strip_limits)) {}
  std::string at(const std::string& name) const { return (dir / name).string(); }

  TempDir dir;
  ServerProcess server;
  std::shared_ptr<FaultRelay> relay;
};

asio::awaitable<std::shared_ptr<SftpProvider>> connect(std::shared_ptr<sftp::Transport> transport,
                                                       sftp::SessionOptions options = {},
                                                       SftpProviderOptions provider_options = {}) {
  auto session = co_await sftp::Session::start(std::move(transport), options);
  if (!session) throw std::runtime_error(session.error().message);
  co_return std::make_shared<SftpProvider>(kKey, std::move(*session), nullptr, provider_options);
}

asio::awaitable<Result<std::string>> read_all(std::unique_ptr<ByteReader> reader, std::size_t chunk) {
  std::string out;
  for (;;) {
    auto part = co_await reader->read_chunk(chunk);
    if (!part) co_return std::unexpected(part.error());
    if (part->empty()) co_return out;
    if (part->size() > chunk) co_return std::unexpected(IoError::other("chunk over the asked size"));
    out += *part;
  }
}

TEST(SftpProvider, ThirteenOperationsAgainstTheServer) {
  Peer peer;
  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    EXPECT_FALSE(provider->is_local());

    // create_dir, open_write, stat
    EXPECT_TRUE(co_await provider->create_dir(peer.at("c")));
    for (const char* name : {"a", "b"}) {
      auto writer = co_await provider->open_write(peer.at(name));
      EXPECT_TRUE(writer);
      if (!writer) co_return;
      EXPECT_TRUE(co_await (*writer)->write("0123456789"));
      EXPECT_TRUE(co_await (*writer)->shutdown());
    }
    EXPECT_EQ(file_text(peer.dir / "a"), "0123456789");
    auto meta = co_await provider->stat(peer.at("a"));
    EXPECT_TRUE(meta);
    if (meta) {
      EXPECT_EQ(meta->size, 10u);
      EXPECT_FALSE(meta->is_dir);
      EXPECT_FALSE(meta->dev);
      EXPECT_TRUE(meta->modified);
    }
    auto folder = co_await provider->stat(peer.at("c"));
    EXPECT_TRUE(folder && folder->is_dir && !folder->is_symlink);

    // list_with_metadata and list: three entries, never "." or "..", in the server's order
    auto entries = co_await provider->list_with_metadata(peer.dir.path().string());
    EXPECT_TRUE(entries);
    if (entries) {
      std::map<std::string, DirEntry> by_name;
      for (const auto& e : *entries) by_name.emplace(e.name, e);
      EXPECT_EQ(by_name.size(), 3u);
      EXPECT_EQ(entries->size(), 3u);
      for (const char* name : {"a", "b", "c"}) {
        EXPECT_TRUE(by_name.count(name)) << name;
        if (!by_name.count(name)) continue;
        EXPECT_EQ(by_name[name].is_dir, std::string(name) == "c") << name;
        EXPECT_FALSE(by_name[name].dev);
      }
      EXPECT_EQ(by_name["a"].size, 10u);
      auto names = co_await provider->list(peer.dir.path().string());
      EXPECT_TRUE(names);
      if (names) {
        std::vector<std::string> expected;
        for (const auto& e : *entries) expected.push_back(e.name);
        EXPECT_EQ(*names, expected);
      }
    }

    // open_read at offsets
    struct Offset {
      std::uint64_t offset;
      std::string expected;
    };
    for (const auto& c : {Offset{0, "0123456789"}, Offset{5, "56789"}, Offset{9, "9"}, Offset{10, ""}, Offset{11, ""},
                          Offset{1u << 30, ""}}) {
      auto reader = co_await provider->open_read(peer.at("a"), c.offset);
      EXPECT_TRUE(reader);
      if (!reader) continue;
      auto bytes = co_await read_all(std::move(*reader), 3);
      EXPECT_EQ(bytes.value_or("<error>"), c.expected) << c.offset;
    }

    // rename, symlink, read_link, remove_file, remove_dir, volume_id
    EXPECT_TRUE(co_await provider->rename(peer.at("b"), peer.at("c/b2")));
    EXPECT_EQ(file_text(peer.dir / "c" / "b2"), "0123456789");
    EXPECT_TRUE(co_await provider->symlink("c/b2", peer.at("link")));
    EXPECT_EQ(std::filesystem::read_symlink(peer.dir / "link"), "c/b2");
    EXPECT_EQ((co_await provider->read_link(peer.at("link"))).value_or("<error>"), "c/b2");
    auto link_meta = co_await provider->stat(peer.at("link"));
    EXPECT_TRUE(link_meta && link_meta->is_symlink && !link_meta->is_dir);
    EXPECT_TRUE(co_await provider->remove_file(peer.at("link")));
    EXPECT_TRUE(co_await provider->remove_file(peer.at("c/b2")));
    EXPECT_TRUE(co_await provider->remove_dir(peer.at("c")));
    EXPECT_FALSE(std::filesystem::exists(peer.dir / "c"));
    EXPECT_EQ((co_await provider->volume_id("/a")).value_or(""), kKey);
    EXPECT_EQ((co_await provider->volume_id("/b/c")).value_or(""), kKey);
  }(peer));
}

struct FailureCase {
  const char* what;
  std::function<asio::awaitable<Result<void>>(SftpProvider&, const Peer&)> op;
  std::string prefix;
};

asio::awaitable<Result<void>> as_void_stat(SftpProvider& p, std::string path) {
  auto r = co_await p.stat(std::move(path));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> as_void_list(SftpProvider& p, std::string path) {
  auto r = co_await p.list_with_metadata(std::move(path));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> as_void_read(SftpProvider& p, std::string path) {
  auto r = co_await p.open_read(std::move(path), 0);
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>();
}

asio::awaitable<Result<void>> as_void_link(SftpProvider& p, std::string path) {
  auto r = co_await p.read_link(std::move(path));
  if (!r) co_return std::unexpected(r.error());
  co_return Result<void>();
}

TEST(SftpProvider, ServerRefusalsKeepTheStatusNameAndTheServerText) {
  Peer peer;
  std::filesystem::create_directories(peer.dir / "full" / "x");
  write_file(peer.dir / "file", "x");
  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    const FailureCase cases[] = {
        {"stat of a missing path", [](SftpProvider& p, const Peer& q) { return as_void_stat(p, q.at("none")); },
         "No such file: "},
        {"listing a missing folder", [](SftpProvider& p, const Peer& q) { return as_void_list(p, q.at("none")); },
         "No such file: "},
        {"reading a missing file", [](SftpProvider& p, const Peer& q) { return as_void_read(p, q.at("none")); },
         "No such file: "},
        {"read_link of a file", [](SftpProvider& p, const Peer& q) { return as_void_link(p, q.at("file")); },
         "Bad message: "},
        {"remove_dir of a full folder", [](SftpProvider& p, const Peer& q) { return p.remove_dir(q.at("full")); },
         "Failure: "},
        {"create_dir over a file", [](SftpProvider& p, const Peer& q) { return p.create_dir(q.at("file")); },
         "Failure: "},
        {"remove_file of a missing file", [](SftpProvider& p, const Peer& q) { return p.remove_file(q.at("none")); },
         "No such file: "},
    };
    for (const auto& c : cases) {
      auto result = co_await c.op(*provider, peer);
      EXPECT_FALSE(result) << c.what;
      if (result) continue;
      EXPECT_EQ(result.error().kind, ErrorKind::Other) << c.what;
      EXPECT_TRUE(result.error().message.starts_with(c.prefix)) << c.what << ": " << result.error().message;
      EXPECT_GT(result.error().message.size(), c.prefix.size()) << c.what;
    }
    EXPECT_TRUE(std::filesystem::exists(peer.dir / "full" / "x"));
  }(peer));
}

TEST(SftpProvider, SocketsAndLinksToFoldersAreNotFolders) {
  Peer peer;
  std::filesystem::create_directory(peer.dir / "real");
  std::filesystem::create_directory_symlink(peer.dir / "real", peer.dir / "to_real");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = (peer.dir / "sock").string();
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(sock);
  ::utimensat(AT_FDCWD, (peer.dir / "real").c_str(), std::array<timespec, 2>{timespec{100, 0}, timespec{100, 0}}.data(),
              0);

  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    auto link = co_await provider->stat(peer.at("to_real"));
    EXPECT_TRUE(link && link->is_symlink && !link->is_dir);
    auto sock = co_await provider->stat(peer.at("sock"));
    EXPECT_TRUE(sock && !sock->is_dir && !sock->is_symlink);
    auto real = co_await provider->stat(peer.at("real"));
    EXPECT_TRUE(real && real->is_dir && !real->is_symlink);
    if (real) {
      EXPECT_EQ(real->modified, std::optional<std::string>("100"));
    }
    auto entries = co_await provider->list_with_metadata(peer.dir.path().string());
    EXPECT_TRUE(entries);
    if (!entries) co_return;
    for (const auto& e : *entries) {
      EXPECT_EQ(e.is_dir, e.name == "real") << e.name;
      EXPECT_EQ(e.is_symlink, e.name == "to_real") << e.name;
    }
  }(peer));
}

// 64 MiB through the pipelined writer and reader, with the server's limits and without them (the relay strips
// limits@openssh.com from VERSION, so the client falls back to its own sizes).
class SftpProviderBigFile : public ::testing::TestWithParam<bool> {};

TEST_P(SftpProviderBigFile, WrittenAndReadBackExactly) {
  const bool strip_limits = GetParam();
  Peer peer(strip_limits);
  const std::string content = pattern((std::size_t{64} << 20) + 12345, 7);
  run_coro([](Peer& peer, const std::string& content, bool strip_limits) -> asio::awaitable<void> {
    auto session = co_await sftp::Session::start(peer.relay);
    EXPECT_TRUE(session);
    if (!session) co_return;
    EXPECT_EQ((*session)->extensions().limits, !strip_limits);
    EXPECT_EQ((*session)->limits().has_value(), !strip_limits);
    if (strip_limits) {
      EXPECT_EQ((*session)->read_size(), 262135u);
      EXPECT_EQ((*session)->write_size(4), 262144u - 21 - 4);
    } else {
      EXPECT_LE((*session)->read_size(), (*session)->limits()->max_read);
      EXPECT_LE((*session)->write_size(4), (*session)->limits()->max_write);
    }
    auto provider = std::make_shared<SftpProvider>(kKey, *session, nullptr);
    auto writer = co_await provider->open_write(peer.at("big"));
    EXPECT_TRUE(writer);
    if (!writer) co_return;
    // Uneven pieces, so WRITEs do not line up with the caller's buffers.
    for (std::size_t at = 0; at < content.size();) {
      const std::size_t n = std::min<std::size_t>(1000003, content.size() - at);
      auto wrote = co_await (*writer)->write(content.substr(at, n));
      EXPECT_TRUE(wrote);
      if (!wrote) co_return;
      at += n;
    }
    EXPECT_TRUE(co_await (*writer)->shutdown());
    EXPECT_EQ(std::filesystem::file_size(peer.dir / "big"), content.size());

    auto reader = co_await provider->open_read(peer.at("big"), 0);
    EXPECT_TRUE(reader);
    if (!reader) co_return;
    auto back = co_await read_all(std::move(*reader), 100000);
    EXPECT_TRUE(back);
    EXPECT_TRUE(back && *back == content);

    const std::uint64_t offset = 33333333;
    auto tail_reader = co_await provider->open_read(peer.at("big"), offset);
    EXPECT_TRUE(tail_reader);
    if (!tail_reader) co_return;
    auto tail = co_await read_all(std::move(*tail_reader), 1 << 20);
    EXPECT_TRUE(tail && *tail == content.substr(offset));
  }(peer, content, strip_limits));
  EXPECT_EQ(file_text(peer.dir / "big"), content);
}

INSTANTIATE_TEST_SUITE_P(SftpLimits, SftpProviderBigFile, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "WithoutServerLimits" : "WithServerLimits"; });

// A server may answer a READ with fewer bytes than asked for before the end of the file: the reader must ask
// again from right after them, whatever it had already asked for further on.
TEST(SftpProvider, ShortReadsInTheMiddleOfAFileLoseNothing) {
  Peer peer;
  const std::string content = pattern((std::size_t{8} << 20) + 777, 11);
  write_file(peer.dir / "f", content);
  std::atomic<int> data_seen{0};
  peer.relay->set_rule([&data_seen](std::string_view body) {
    Fault fault;
    if (packet_type(body) == sftp::PacketType::Data && ++data_seen % 3 == 0 && body.size() > 100) {
      // Keep the type and id, halve the data.
      const std::size_t keep = (body.size() - 9) / 2;
      std::string shorter(body.substr(0, 5));
      for (int shift = 24; shift >= 0; shift -= 8) shorter.push_back(static_cast<char>((keep >> shift) & 0xff));
      shorter.append(body.substr(9, keep));
      fault.replacement = std::move(shorter);
    }
    return fault;
  });
  run_coro([](Peer& peer, const std::string& content) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{1234567}}) {
      auto reader = co_await provider->open_read(peer.at("f"), offset);
      EXPECT_TRUE(reader);
      if (!reader) co_return;
      auto back = co_await read_all(std::move(*reader), 65536);
      EXPECT_TRUE(back && *back == content.substr(offset)) << offset;
    }
  }(peer, content));
  EXPECT_GT(data_seen.load(), 10);
}

TEST(SftpProvider, DroppedFilesAreClosedOnTheServer) {
  Peer peer;
  write_file(peer.dir / "r", pattern(3 << 20, 3));
  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    const std::size_t baseline = peer.server.open_descriptors();
    {
      auto writer = co_await provider->open_write(peer.at("w"));
      EXPECT_TRUE(writer);
      if (!writer) co_return;
      EXPECT_TRUE(co_await (*writer)->write(pattern(1 << 20, 4)));
      auto reader = co_await provider->open_read(peer.at("r"), 0);
      EXPECT_TRUE(reader);
      if (!reader) co_return;
      EXPECT_TRUE(co_await (*reader)->read_chunk(1000));
      EXPECT_EQ(peer.server.open_descriptors(), baseline + 2);
      // Both dropped here, neither shut down.
    }
    const bool closed = co_await eventually([&peer, baseline] { return peer.server.open_descriptors() == baseline; });
    EXPECT_TRUE(closed) << peer.server.open_descriptors() << " descriptors, " << baseline << " before";
  }(peer));
}

// What keep_alive holds (the SSH connection) outlives the session that runs over it.
TEST(SftpProvider, KeepsTheConnectionUntilTheSessionIsGone) {
  Peer peer;
  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto session = co_await sftp::Session::start(peer.relay);
    EXPECT_TRUE(session);
    if (!session) co_return;
    std::weak_ptr<sftp::Session> watched = *session;
    auto session_gone_first = std::make_shared<std::optional<bool>>();
    std::shared_ptr<const void> keep_alive(new int(0), [watched, session_gone_first](const int* p) {
      *session_gone_first = watched.expired();
      delete p;
    });
    auto provider = std::make_shared<SftpProvider>(kKey, std::move(*session), std::move(keep_alive));
    EXPECT_TRUE(co_await provider->stat(peer.dir.path().string()));
    provider.reset();
    EXPECT_EQ(*session_gone_first, std::optional<bool>(true));
  }(peer));
}

TEST(SftpProvider, UseAfterShutdownIsAFault) {
  Peer peer;
  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    auto writer = co_await provider->open_write(peer.at("w"));
    EXPECT_TRUE(writer);
    if (!writer) co_return;
    EXPECT_TRUE(co_await (*writer)->shutdown());
    bool faulted = false;
    try {
      (void)co_await (*writer)->write("x");
    } catch (const Panic& p) {
      faulted = true;
      EXPECT_EQ(p.message, "ClosingFile polled after being dropped/closed");
    }
    EXPECT_TRUE(faulted);
  }(peer));
}

// A server that never says EOF to READDIR: each end-of-folder answer is replaced by another batch of fresh names.
// Whatever limit is reached first ends the listing with an error naming it, the folder handle is closed, and the
// session still serves.
TEST(SftpProvider, ListingThatNeverEndsStopsAtItsLimits) {
  struct Case {
    const char* what;
    RemoteListLimits limits;
    const char* expected;
  };
  const Case cases[] = {
      {"entries", {.entries = 1'000, .bytes = 1ull << 30, .pages = 100'000}, "more than 1000 entries"},
      {"bytes", {.entries = 10'000'000, .bytes = 1ull << 20, .pages = 100'000}, "more than 1 MiB"},
      {"batches", {.entries = 10'000'000, .bytes = 1ull << 30, .pages = 50}, "more than 50 batches"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Peer peer;
    write_file(peer.dir / "real", "x");
    auto counter = std::make_shared<std::atomic<int>>(0);
    peer.relay->set_rule([counter](std::string_view body) {
      Fault fault;
      // STATUS (type, id, code): an EOF becomes a NAME reply of 100 names with the same id.
      if (packet_type(body) == sftp::PacketType::Status && body.size() >= 9 &&
          static_cast<unsigned char>(body[8]) == sftp::kStatusEof) {
        std::string name_reply;
        name_reply.push_back(static_cast<char>(sftp::PacketType::Name));
        name_reply.append(body.substr(1, 4));
        auto put32 = [&name_reply](std::uint32_t v) {
          for (int shift = 24; shift >= 0; shift -= 8) name_reply.push_back(static_cast<char>((v >> shift) & 0xff));
        };
        put32(100);
        for (int i = 0; i < 100; ++i) {
          const std::string name = "endless-" + std::to_string((*counter)++);
          put32(static_cast<std::uint32_t>(name.size()));
          name_reply += name;
          put32(static_cast<std::uint32_t>(name.size()));
          name_reply += name;
          put32(0);  // no attributes
        }
        fault.replacement = std::move(name_reply);
      }
      return fault;
    });
    run_coro([](Peer& peer, Case c) -> asio::awaitable<void> {
      SftpProviderOptions options;
      options.list_limits = c.limits;
      auto provider = co_await connect(peer.relay, {}, options);
      const auto descriptors = peer.server.open_descriptors();
      auto listed = co_await provider->list_with_metadata(peer.dir.path().string());
      EXPECT_FALSE(listed);
      if (!listed) {
        EXPECT_NE(listed.error().message.find(c.expected), std::string::npos) << listed.error().message;
        EXPECT_NE(listed.error().message.find("listing of "), std::string::npos) << listed.error().message;
      }
      // The session still answers, and the folder handle went back to the server.
      EXPECT_TRUE(co_await provider->stat(peer.at("real")));
      EXPECT_TRUE(co_await eventually([&peer, descriptors] { return peer.server.open_descriptors() <= descriptors; }));
    }(peer, c));
  }
}

}  // namespace corvane::sftp_provider_test
