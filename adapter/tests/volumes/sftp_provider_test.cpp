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
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "base/panic.hpp"
#include "run_coro.hpp"
#include "temp_dir.hpp"
#include "volumes/remote/sftp_provider.hpp"
#include "volumes/provider_conformance.hpp"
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

// What the conformance suite below does not cover: the entries carry no device, list keeps the server's order of
// list_with_metadata, a file written through a session is on the server's disk, and every path has the endpoint
// key as its volume id.
TEST(SftpProvider, WhatTheSharedSuiteDoesNotCover) {
  Peer peer;
  for (const char* name : {"a", "b"}) write_file(peer.dir / name, "0123456789");
  std::filesystem::create_directory(peer.dir / "c");
  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    EXPECT_FALSE(provider->is_local());
    auto writer = co_await provider->open_write(peer.at("w"));
    EXPECT_TRUE(writer);
    if (!writer) co_return;
    EXPECT_TRUE(co_await (*writer)->write("written"));
    EXPECT_TRUE(co_await (*writer)->shutdown());
    EXPECT_EQ(file_text(peer.dir / "w"), "written");
    auto entries = co_await provider->list_with_metadata(peer.dir.path().string());
    EXPECT_TRUE(entries);
    if (entries) {
      EXPECT_EQ(entries->size(), 4u);
      for (const auto& e : *entries) EXPECT_FALSE(e.dev) << e.name;
      auto names = co_await provider->list(peer.dir.path().string());
      EXPECT_TRUE(names);
      if (names) {
        std::vector<std::string> expected;
        for (const auto& e : *entries) expected.push_back(e.name);
        EXPECT_EQ(*names, expected);
      }
    }
    EXPECT_TRUE(co_await provider->symlink("c/b2", peer.at("link")));
    EXPECT_EQ(std::filesystem::read_symlink(peer.dir / "link"), "c/b2");
    EXPECT_EQ((co_await provider->volume_id("/a")).value_or(""), kKey);
    EXPECT_EQ((co_await provider->volume_id("/b/c")).value_or(""), kKey);
  }(peer));
}

struct FailureCase {
  const char* what;
  std::function<asio::awaitable<Result<void>>(SftpProvider&, const Peer&)> op;
  std::string message;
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

TEST(SftpProvider, ServerRefusalsReadLikeTheSystemsOwnTexts) {
  Peer peer;
  std::filesystem::create_directories(peer.dir / "full" / "x");
  write_file(peer.dir / "file", "x");
  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    const FailureCase cases[] = {
        {"stat of a missing path", [](SftpProvider& p, const Peer& q) { return as_void_stat(p, q.at("none")); },
         "No such file or directory"},
        {"listing a missing folder", [](SftpProvider& p, const Peer& q) { return as_void_list(p, q.at("none")); },
         "No such file or directory"},
        {"reading a missing file", [](SftpProvider& p, const Peer& q) { return as_void_read(p, q.at("none")); },
         "No such file or directory"},
        {"read_link of a file", [](SftpProvider& p, const Peer& q) { return as_void_link(p, q.at("file")); },
         "Bad message"},
        {"remove_dir of a full folder", [](SftpProvider& p, const Peer& q) { return p.remove_dir(q.at("full")); },
         sftp::kGenericFailure},
        {"create_dir over a file", [](SftpProvider& p, const Peer& q) { return p.create_dir(q.at("file")); },
         sftp::kGenericFailure},
        {"remove_file of a missing file", [](SftpProvider& p, const Peer& q) { return p.remove_file(q.at("none")); },
         "No such file or directory"},
    };
    for (const auto& c : cases) {
      auto result = co_await c.op(*provider, peer);
      EXPECT_FALSE(result) << c.what;
      if (result) continue;
      EXPECT_EQ(result.error().kind, ErrorKind::Other) << c.what;
      // OpenSSH's server sends the status's name as its message: never "Failure: Failure".
      EXPECT_EQ(result.error().message, c.message) << c.what;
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

// ---- replacing a file's content ------------------------------------------------------------------------------

// The names in a folder on the server's disk, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

asio::awaitable<Result<void>> write_whole(std::shared_ptr<SftpProvider> provider, std::string path,
                                          std::string content) {
  auto writer = co_await provider->open_write(std::move(path));
  if (!writer) co_return std::unexpected(writer.error());
  if (auto wrote = co_await (*writer)->write(std::move(content)); !wrote) co_return wrote;
  co_return co_await (*writer)->shutdown();
}

// The requests of one replacement, in the order they were sent: the new content under a hidden name made
// exclusively, synced, and only then renamed over the old file; with posix-rename@openssh.com or, without it, by
// setting the old file aside.
TEST(SftpProvider, AReplacementIsWrittenBesideSyncedAndRenamedOver) {
  for (const bool posix_rename : {true, false}) {
    SCOPED_TRACE(posix_rename ? "posix-rename" : "plain RENAME");
    TempDir dir;
    ServerProcess server;
    std::vector<std::string> strip;
    if (!posix_rename) strip.push_back("posix-rename@openssh.com");
    auto relay = std::make_shared<FaultRelay>(server.transport(), false, strip);
    write_file(dir / "f", "old content");
    std::filesystem::permissions(dir / "f", std::filesystem::perms(0640));
    std::filesystem::create_symlink("f", dir / "link");
    run_coro([](std::shared_ptr<FaultRelay> relay, std::string f, std::string link) -> asio::awaitable<void> {
      auto provider = co_await connect(relay);
      EXPECT_TRUE(co_await write_whole(provider, f, "new"));
      // Through a link: the file it leads to gets the content, the link stays.
      EXPECT_TRUE(co_await write_whole(provider, link, "newer"));
    }(relay, (dir / "f").string(), (dir / "link").string()));
    EXPECT_EQ(file_text(dir / "f"), "newer");
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link"));
    EXPECT_EQ(std::filesystem::status(dir / "f").permissions(), std::filesystem::perms(0640));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f", "link"}));

    // The first replacement's requests: OPEN of the temporary (write, create, exclusive), WRITE, fsync, CLOSE,
    // then the rename(s).
    std::vector<std::string> steps;
    for (const auto& body : relay->sent()) {
      switch (packet_type(body)) {
        case sftp::PacketType::Open:
          steps.push_back(body.find(".f.corvane-tmp-") != std::string::npos ? "open temporary" : "open");
          break;
        case sftp::PacketType::Write: steps.push_back("write"); break;
        case sftp::PacketType::Close: steps.push_back("close"); break;
        case sftp::PacketType::Rename: steps.push_back("rename"); break;
        case sftp::PacketType::Extended:
          if (is_extended(body, "fsync@openssh.com")) steps.push_back("fsync");
          if (is_extended(body, "posix-rename@openssh.com")) steps.push_back("posix-rename");
          break;
        default: break;
      }
      if (steps.size() >= 2 && steps.back() == "open" && std::count(steps.begin(), steps.end(), "open") == 2) break;
    }
    std::vector<std::string> expected = {"open", "close", "open temporary", "write", "fsync", "close"};
    if (posix_rename) {
      expected.push_back("posix-rename");
    } else {
      // Refused onto the existing name, then: the old one aside, the new one in (the removal of the old one is not
      // a step of this list).
      for (int i = 0; i < 3; ++i) expected.push_back("rename");
    }
    expected.push_back("open");
    EXPECT_EQ(steps, expected);
    // The temporary's OPEN: write, create and exclusive, never truncate (pflags follow the id and the path).
    std::optional<std::uint32_t> pflags;
    for (const auto& body : relay->sent()) {
      if (packet_type(body) != sftp::PacketType::Open || body.find(".f.corvane-tmp-") == std::string::npos) continue;
      auto u32_at = [&body](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(body[i]);
        return v;
      };
      pflags = u32_at(9 + u32_at(5));
      break;
    }
    EXPECT_EQ(pflags, std::optional<std::uint32_t>(sftp::kOpenWrite | sftp::kOpenCreate | sftp::kOpenExclusive));
  }
}

// A write the server fails: the error reads as the system's text, the old file is whole and the temporary gone.
TEST(SftpProvider, AFailedReplacementKeepsTheOldFileAndSaysWhy) {
  struct Case {
    const char* what;
    std::string server_message;  // of the Failure status answered to every WRITE
    bool statvfs_full;           // statvfs@openssh.com answers a full disk (else: not offered)
    std::string expected;
  };
  const Case cases[] = {
      {"the server says why", "No space left on device", false, "No space left on device"},
      {"OpenSSH's bare Failure on a full disk", "Failure", true, "No space left on device"},
      {"a bare Failure and no way to ask", "Failure", false, sftp::kGenericFailure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ServerProcess server;
    std::vector<std::string> strip;
    if (!c.statvfs_full) strip.push_back("statvfs@openssh.com");
    auto relay = std::make_shared<FaultRelay>(server.transport(), false, strip);
    write_file(dir / "f", "old content");
    relay->set_answer([&c](std::string_view request) -> std::optional<std::string> {
      if (packet_type(request) == sftp::PacketType::Write)
        return status_reply(request_id(request), sftp::kStatusFailure, c.server_message);
      if (is_extended(request, "statvfs@openssh.com")) {
        std::string reply(1, static_cast<char>(sftp::PacketType::ExtendedReply));
        const std::uint32_t id = request_id(request);
        for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<char>((id >> shift) & 0xff));
        // f_bsize, f_frsize, f_blocks 1000, then no free blocks, and the rest.
        const std::uint64_t fields[] = {4096, 4096, 1000, 0, 0, 10, 0, 0, 1, 0, 255};
        for (std::uint64_t v : fields)
          for (int shift = 56; shift >= 0; shift -= 8) reply.push_back(static_cast<char>((v >> shift) & 0xff));
        return reply;
      }
      return std::nullopt;
    });
    auto result = run_coro([](std::shared_ptr<FaultRelay> relay, std::string f) -> asio::awaitable<Result<void>> {
      auto provider = co_await connect(relay);
      std::string content(1 << 20, 'n');
      co_return co_await write_whole(provider, f, std::move(content));
    }(relay, (dir / "f").string()));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, c.expected);
    EXPECT_EQ(file_text(dir / "f"), "old content");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"f"});
  }
}

// A folder is not a file to replace: refused before anything changes.
TEST(SftpProvider, AFolderIsNotReplaced) {
  Peer peer;
  std::filesystem::create_directory(peer.dir / "folder");
  write_file(peer.dir / "folder" / "inside", "x");
  run_coro([](Peer& peer) -> asio::awaitable<void> {
    auto provider = co_await connect(peer.relay);
    auto folder = co_await provider->open_write(peer.at("folder"));
    EXPECT_FALSE(folder);
    if (!folder) {
      EXPECT_EQ(folder.error().message, "Is a directory");
    }
  }(peer));
  EXPECT_EQ(names_in(peer.dir.path()), std::vector<std::string>{"folder"});
}

// ---- the conformance suite over an SFTP server -----------------------------------------------------------------

// OpenSSH's sftp-server over a socket pair, its session on an io_context of the fixture's own (a provider outlives
// each case's own runs). `cut_connection` kills the server; `fill_disk` has the relay answer every WRITE as
// OpenSSH's server does on a full disk (a bare Failure) and statvfs@openssh.com with no free block.
class SftpFixture final : public testing::ProviderFixture {
 public:
  SftpFixture() : work_(asio::make_work_guard(io_)) {
    testing::make_tree(root(), testing::conformance_tree(testing::LinkSupport::Full));
    thread_ = std::thread([this] { io_.run(); });
    provider_ = start();
  }
  ~SftpFixture() override {
    provider_.reset();
    server_.reset();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  ProviderPtr provider() override { return provider_; }
  std::string path(std::string_view relative) const override {
    return relative.empty() ? root().string() : (root() / relative).string();
  }
  const testing::ProviderCapabilities& capabilities() const override {
    static const testing::ProviderCapabilities can{
        .writable = true,
        .links = testing::LinkSupport::Full,
        .file_times = true,
        .device_ids = false,
        .listing_missing = ErrorKind::Other,
        .listing_a_file = ErrorKind::Other,
        .listing_sorted = false,
        .error_kinds = false,
    };
    return can;
  }
  bool cut_connection() override {
    server_->stop();
    return true;
  }
  ProviderPtr reconnect() override {
    provider_ = start();
    return provider_;
  }
  bool fill_disk() override {
    relay_->set_answer([](std::string_view request) -> std::optional<std::string> {
      if (packet_type(request) == sftp::PacketType::Write)
        return status_reply(request_id(request), sftp::kStatusFailure, "Failure");
      if (is_extended(request, "statvfs@openssh.com")) {
        std::string reply(1, static_cast<char>(sftp::PacketType::ExtendedReply));
        const std::uint32_t id = request_id(request);
        for (int shift = 24; shift >= 0; shift -= 8) reply.push_back(static_cast<char>((id >> shift) & 0xff));
        const std::uint64_t fields[] = {4096, 4096, 1000, 0, 0, 10, 0, 0, 1, 0, 255};
        for (std::uint64_t v : fields)
          for (int shift = 56; shift >= 0; shift -= 8) reply.push_back(static_cast<char>((v >> shift) & 0xff));
        return reply;
      }
      return std::nullopt;
    });
    return true;
  }
  std::optional<std::vector<std::string>> stored_names(std::string_view relative) const override {
    return names_in(relative.empty() ? root() : root() / relative);
  }

 private:
  std::filesystem::path root() const { return dir_.path() / "tree"; }

  ProviderPtr start() {
    server_ = std::make_unique<ServerProcess>();
    relay_ = std::make_shared<FaultRelay>(server_->transport());
    auto started = asio::co_spawn(io_, sftp::Session::start(relay_), asio::use_future).get();
    if (!started) throw std::runtime_error(started.error().message);
    return std::make_shared<SftpProvider>(kKey, std::move(*started), nullptr);
  }

  TempDir dir_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  std::unique_ptr<ServerProcess> server_;
  std::shared_ptr<FaultRelay> relay_;
  ProviderPtr provider_;
};

using testing::ProviderConformance;
INSTANTIATE_TEST_SUITE_P(Sftp, ProviderConformance,
                         ::testing::Values(testing::ProviderCase{"sftp", [] {
                           return std::unique_ptr<testing::ProviderFixture>(std::make_unique<SftpFixture>());
                         }}));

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
