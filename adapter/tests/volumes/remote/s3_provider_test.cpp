// The S3 provider against a real S3 service (s3rver, started per test on a free loopback port with its own folder),
// and against a scripted HTTP peer where the exact request or an odd answer matters.
#include "volumes/remote/s3_provider.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "env_guard.hpp"
#include "kit/hostile_peers.hpp"
#include "kit/ports.hpp"
#include "kit/s3rver.hpp"
#include "temp_dir.hpp"
#include "volumes/provider_conformance.hpp"
#include "volumes/remote/sigv4.hpp"
#include "volumes/volume_state.hpp"

namespace corvane {
namespace s3_provider_test {

namespace asio = boost::asio;

const std::string kS3rverKey = testing::kS3rverKey;  // s3rver's built-in access key id and secret

// One event loop for a whole test: a client keeps its connections open between requests, and they belong to the
// loop that opened them. Declared before the clients, so it outlives them.
class Loop {
 public:
  // The work guard keeps each io_.run() from returning while the loop has no handlers yet, so the
  // three threads stay ready for the first coroutine; three threads let a test block in run()
  // while the loop still makes progress.
  Loop() : guard_(asio::make_work_guard(io_)) {
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The guard is released before stop() so that no pending work holds the threads; stop() makes
  // every run() return even with connections still waiting on I/O, so each join() completes.
  ~Loop() {
    guard_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  // Spawns the coroutine on a fresh strand and blocks the calling thread on its future. get()
  // returns the coroutine's value or rethrows its exception, so a failing coroutine surfaces in
  // the test thread.
  template <class T>
  T run(asio::awaitable<T> coro) {
    return asio::co_spawn(asio::make_strand(io_), std::move(coro), asio::use_future).get();
  }
  // Each call makes a new strand over the same io_context: work bound to it runs on the loop
  // threads, one handler at a time.
  asio::any_io_executor executor() { return asio::make_strand(io_); }

 private:
  // Declared before guard_, which is built from it in the constructor's initializer list;
  // destruction runs the other way, so the guard goes before the context.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

using TlsFiles = testing::S3TlsFiles;
using testing::S3rver;

// A canned response ending in this is sent without it, and the connection is then closed.
const std::string kThenHangUp = "\x01hang up";

// Accepts connections and answers each request with the next canned response; keeps every request's head.
class ScriptedPeer {
 public:
  // The address is value-initialised, so sin_port is zero and the kernel picks a free loopback
  // port; getsockname reads the chosen port back into addr. The serving thread starts last, once
  // fd_ and port_ are set.
  explicit ScriptedPeer(std::vector<std::string> responses) : responses_(std::move(responses)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len);
    ::listen(fd_, 8);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // Shutting the listening socket down makes the blocked accept4 in serve() fail, so serve()
  // returns and the join completes.
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Returns a copy taken under the lock, because serve() keeps appending from its own thread.
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The body bytes each request brought before its answer (or before its connection ended).
  std::vector<std::size_t> body_bytes() {
    std::lock_guard lock(mutex_);
    return body_bytes_;
  }
  // Counts accepted connections; it is atomic, so tests read it without the mutex. A client that
  // reuses its connection leaves it at 1 across several requests.
  int connections() const { return connections_; }

 private:
  // Serves one connection at a time on its own thread. The response index next is shared by all
  // connections, so answers continue in order across reconnects. Once the list runs out, the last
  // response is repeated: with two responses, the third request gets the second again.
  void serve() {
    std::size_t next = 0;
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      ++connections_;
      std::string data;
      char buf[4096];
      for (;;) {
        // data may hold more than one head, plus body bytes that came in the same read, so a head
        // is cut out only up to its blank line and the rest stays buffered.
        auto end = data.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::string head = data.substr(0, end + 4);
          data.erase(0, end + 4);
          {
            std::lock_guard lock(mutex_);
            requests_.push_back(head);
          }
          // Content-Length bodies only, which is all the client sends.
          auto cl = head.find("Content-Length: ");
          // The offset 16 is the length of "Content-Length: "; stoul reads the digits and stops at
          // the following "\r". The match is case-sensitive, so a head without that exact spelling
          // counts as having no body.
          std::size_t body = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
          while (data.size() < body) {
            auto n = ::read(c, buf, sizeof buf);
            if (n <= 0) break;
            data.append(buf, static_cast<std::size_t>(n));
          }
          // Capped at body, so bytes beyond this request's body stay in data for the next head
          // instead of being counted here.
          const std::size_t received = std::min(body, data.size());
          {
            std::lock_guard lock(mutex_);
            body_bytes_.push_back(received);
          }
          // A request whose body ended early gets no answer: the client has gone.
          if (received < body) break;
          data.erase(0, received);
          // next++ moves the script on even when the connection later hangs up, so a new
          // connection gets the next response.
          std::string answer = responses_[std::min(next++, responses_.size() - 1)];
          // The marker is stripped from the bytes sent. After writing, the connection closes. A
          // response that promised more body than it carries then looks cut off in the middle.
          const bool hang_up = answer.ends_with(kThenHangUp);
          if (hang_up) answer.resize(answer.size() - kThenHangUp.size());
          for (std::size_t sent = 0; sent < answer.size();) {
            auto n = ::write(c, answer.data() + sent, answer.size() - sent);
            if (n <= 0) break;
            sent += static_cast<std::size_t>(n);
          }
          if (hang_up) break;
          // Checks data again before reading, since a pipelined request may already be buffered.
          continue;
        }
        auto n = ::read(c, buf, sizeof buf);
        // A zero or negative read means the client closed or the socket failed; the connection is
        // dropped and accept4 waits for the next one.
        if (n <= 0) break;
        data.append(buf, static_cast<std::size_t>(n));
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::vector<std::string> responses_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<std::size_t> body_bytes_;
  std::atomic<int> connections_{0};
};

// Builds a response whose Content-Length matches the body; extra must carry its own header lines,
// each ending in CRLF. For example, answer(200, "abc") gives "HTTP/1.1 200 X\r\nContent-Length:
// 3\r\n\r\nabc".
std::string answer(int status, std::string body, std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

// The key id is always kS3rverKey, and the password defaults to it. The root names bucket "bkt".
RemoteMount s3_mount(std::uint16_t port, std::string secret = kS3rverKey) {
  RemoteMount m;
  m.protocol = rpc::RemoteProtocol::s3;
  m.host = "127.0.0.1";
  m.port = port;
  m.username = kS3rverKey;
  m.password = std::move(secret);
  m.root = "/bkt";
  complete_remote_mount(m, std::nullopt);
  return m;
}

// page_size, when set, replaces the listing page size from the mount's config. The config is
// dereferenced, so the mount must carry a secret; s3_client_config refuses one without.
std::shared_ptr<S3Client> client_for(std::uint16_t port, std::string secret = kS3rverKey,
                                     std::optional<int> page_size = std::nullopt) {
  auto config = s3_client_config(s3_mount(port, std::move(secret)));
  config->list_page_size = page_size;
  return std::make_shared<S3Client>(std::move(*config));
}

// Opens, writes once, and then awaits shutdown(), which is the step that sends the object. The
// first failing step's error is what comes back.
asio::awaitable<Result<void>> write_file(ProviderPtr p, std::string path, std::string bytes) {
  auto w = co_await p->open_write(path);
  if (!w) co_return std::unexpected(w.error());
  if (auto r = co_await (*w)->write(std::move(bytes)); !r) co_return r;
  co_return co_await (*w)->shutdown();
}

// Reads until an empty chunk, which marks the end of the object, in chunks of at most 256 KiB;
// offset is passed to open_read unchanged.
asio::awaitable<Result<std::string>> read_file(ProviderPtr p, std::string path, std::uint64_t offset) {
  auto r = co_await p->open_read(path, offset);
  if (!r) co_return std::unexpected(r.error());
  std::string all;
  for (;;) {
    auto chunk = co_await (*r)->read_chunk(256 * 1024);
    if (!chunk) co_return std::unexpected(chunk.error());
    if (chunk->empty()) co_return all;
    all += *chunk;
  }
}

// Files this process holds open that have no name (an O_TMPFILE, or a temporary already unlinked).
int unnamed_files_open() {
  int count = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.starts_with("/") && target.ends_with(" (deleted)")) ++count;
  }
  return count;
}

// A directory's name gets a trailing "/", so the expected lists tell folders from files.
std::vector<std::string> names_of(const std::vector<DirEntry>& entries) {
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + (e.is_dir ? "/" : ""));
  return names;
}

// ---- the shared provider suite ------------------------------------------------------------------------------------

// The suite runs each call on an event loop of its own, while the client keeps connections between requests that
// belong to the loop that opened them: these run every call of the provider, and of the readers and writers it hands
// out, on one loop that outlives them.
template <class T>
asio::awaitable<T> on_loop(asio::any_io_executor ex, asio::awaitable<T> op) {
  // Runs op on ex and resumes the caller, on its own executor, when op finishes. An exception
  // thrown by op is rethrown here.
  co_return co_await asio::co_spawn(ex, std::move(op), asio::use_awaitable);
}

// Forwards each read_chunk onto the loop that opened the reader's connection, whichever loop the
// caller is on.
class OnLoopReader final : public ByteReader {
 public:
  OnLoopReader(std::unique_ptr<ByteReader> inner, asio::any_io_executor ex)
      : inner_(std::move(inner)), ex_(std::move(ex)) {}
  asio::awaitable<Result<std::string>> read_chunk(std::size_t max) override {
    co_return co_await on_loop(ex_, inner_->read_chunk(max));
  }

 private:
  std::unique_ptr<ByteReader> inner_;
  asio::any_io_executor ex_;
};

class OnLoopWriter final : public ByteWriter {
 public:
  OnLoopWriter(std::unique_ptr<ByteWriter> inner, asio::any_io_executor ex)
      : inner_(std::move(inner)), ex_(std::move(ex)) {}
  asio::awaitable<Result<void>> write(std::string data) override {
    co_return co_await on_loop(ex_, inner_->write(std::move(data)));
  }
  asio::awaitable<Result<void>> shutdown() override { co_return co_await on_loop(ex_, inner_->shutdown()); }
  // expect_size is synchronous and does no I/O, so it goes straight to the inner writer.
  void expect_size(std::uint64_t size) override { inner_->expect_size(size); }

 private:
  std::unique_ptr<ByteWriter> inner_;
  asio::any_io_executor ex_;
};

// Every asynchronous call runs on ex_. open_read and open_write wrap what they return, so later
// reads and writes on those objects also run on ex_. is_local is answered directly.
class OnLoopProvider final : public Provider {
 public:
  OnLoopProvider(ProviderPtr inner, asio::any_io_executor ex) : inner_(std::move(inner)), ex_(std::move(ex)) {}
  asio::awaitable<Result<Metadata>> stat(std::string path) override {
    co_return co_await on_loop(ex_, inner_->stat(std::move(path)));
  }
  asio::awaitable<Result<std::vector<std::string>>> list(std::string path) override {
    co_return co_await on_loop(ex_, inner_->list(std::move(path)));
  }
  asio::awaitable<Result<std::vector<DirEntry>>> list_with_metadata(std::string path) override {
    co_return co_await on_loop(ex_, inner_->list_with_metadata(std::move(path)));
  }
  asio::awaitable<Result<void>> create_dir(std::string path) override {
    co_return co_await on_loop(ex_, inner_->create_dir(std::move(path)));
  }
  asio::awaitable<Result<void>> remove_file(std::string path) override {
    co_return co_await on_loop(ex_, inner_->remove_file(std::move(path)));
  }
  asio::awaitable<Result<void>> remove_dir(std::string path) override {
    co_return co_await on_loop(ex_, inner_->remove_dir(std::move(path)));
  }
  asio::awaitable<Result<void>> rename(std::string from, std::string to) override {
    co_return co_await on_loop(ex_, inner_->rename(std::move(from), std::move(to)));
  }
  asio::awaitable<Result<std::unique_ptr<ByteReader>>> open_read(std::string path, std::uint64_t offset) override {
    auto reader = co_await on_loop(ex_, inner_->open_read(std::move(path), offset));
    if (!reader) co_return std::unexpected(std::move(reader.error()));
    co_return std::make_unique<OnLoopReader>(std::move(*reader), ex_);
  }
  asio::awaitable<Result<std::unique_ptr<ByteWriter>>> open_write(std::string path) override {
    auto writer = co_await on_loop(ex_, inner_->open_write(std::move(path)));
    if (!writer) co_return std::unexpected(std::move(writer.error()));
    co_return std::make_unique<OnLoopWriter>(std::move(*writer), ex_);
  }
  asio::awaitable<Result<std::string>> volume_id(std::string path) override {
    co_return co_await on_loop(ex_, inner_->volume_id(std::move(path)));
  }
  asio::awaitable<Result<std::string>> read_link(std::string path) override {
    co_return co_await on_loop(ex_, inner_->read_link(std::move(path)));
  }
  asio::awaitable<Result<void>> symlink(std::string target, std::string link) override {
    co_return co_await on_loop(ex_, inner_->symlink(std::move(target), std::move(link)));
  }
  bool is_local() const override { return inner_->is_local(); }

 private:
  ProviderPtr inner_;
  asio::any_io_executor ex_;
};

// The standard tree in bucket "bkt" of a fresh s3rver: files as objects, the empty folder as its marker object.
class S3Fixture final : public testing::ProviderFixture {
 public:
  // The tree is built through the bare provider before it is wrapped, using loop_.run from this
  // thread. A failed entry throws with its path and error, so the fixture is never handed out half
  // built.
  S3Fixture() : server_(std::make_unique<S3rver>(std::vector<std::string>{"bkt"})) {
    if (!server_->running()) throw std::runtime_error("s3rver did not start (tools/node_modules/s3rver)");
    auto s3 = make_s3_provider("s3://S3RVER@127.0.0.1:" + std::to_string(server_->port()), client_for(server_->port()));
    for (const auto& entry : testing::conformance_tree(testing::LinkSupport::None)) {
      auto made = entry.kind == testing::TreeEntry::Kind::Folder
                       ? loop_.run(s3->create_dir(path(entry.path)))
                       : loop_.run(write_file(s3, path(entry.path), entry.bytes));
      if (!made) throw std::runtime_error(entry.path + ": " + made.error().message);
    }
    // All later calls go through a strand of loop_, the loop on which the tree's connections were
    // opened.
    provider_ = std::make_shared<OnLoopProvider>(std::move(s3), loop_.executor());
    can_.writable = true;
    can_.file_times = true;
    // A listing of a prefix with nothing under it is empty, whether a file of that name exists or not.
    can_.listing_missing = std::nullopt;
    can_.listing_a_file = std::nullopt;
    // A folder exists through objects under its prefix even without a marker object, as
    // AFolderIsItsMarkerObject shows after remove_dir.
    can_.implied_folders = true;
    // Removing a file that does not exist succeeds, and remove_dir deletes the marker whether or
    // not objects remain under the prefix.
    can_.remove_missing_fails = false;
    can_.remove_dir_checks_children = false;
    // Renaming a folder fails with Unsupported, matching RenameCopiesThenDeletes below.
    can_.folder_rename = ErrorKind::Unsupported;
  }

  ProviderPtr provider() override { return provider_; }
  // An empty relative path is the bucket itself, written without a trailing slash.
  std::string path(std::string_view relative) const override {
    return relative.empty() ? "/bkt" : "/bkt/" + std::string(relative);
  }
  const testing::ProviderCapabilities& capabilities() const override { return can_; }

 private:
  std::unique_ptr<S3rver> server_;  // outlives the loop, which outlives the provider and its connections
  Loop loop_;
  ProviderPtr provider_;
  testing::ProviderCapabilities can_;
};

// Two buckets exist, so a rename can cross from one bucket to the other. The members are destroyed
// in reverse order: provider_, client_, server_, and the loop last.
class S3ProviderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here ends the test before its body runs, so no test runs against a server that
  // did not start.
  void SetUp() override {
    server_ = std::make_unique<S3rver>(std::vector<std::string>{"bkt", "other"});
    ASSERT_TRUE(server_->running()) << "s3rver did not start (tools/node_modules/s3rver)";
    client_ = client_for(server_->port());
    provider_ = make_s3_provider("s3://S3RVER@127.0.0.1:" + std::to_string(server_->port()), client_);
  }

  // The ASSERT ends only put() itself; a caller that must stop on failure wraps the call in
  // ASSERT_NO_FATAL_FAILURE, as AnnouncedSizeIsSentAsWrittenWithoutATemporaryFile does.
  void put(const std::string& path, const std::string& bytes) {
    auto r = loop.run(write_file(provider_, path, bytes));
    ASSERT_TRUE(r) << path << ": " << r.error().message;
  }

  Loop loop;
  std::unique_ptr<S3rver> server_;
  std::shared_ptr<S3Client> client_;
  ProviderPtr provider_;
};

}  // namespace s3_provider_test

using namespace s3_provider_test;
using testing::ProviderConformance;

TEST(S3Paths, SplitBucketPath) {
  struct Case {
    const char* path;
    std::optional<S3BucketPath> split;
  };
  // Leading slashes are dropped and the first segment is the bucket. Everything after the first
  // slash following it is the key, kept exactly: "/b//k" has key "/k", and "/b/d/" keeps its
  // trailing slash. A path with no segment is refused.
  for (const auto& c : std::vector<Case>{{"/b", S3BucketPath{"b", ""}},
                                         {"b", S3BucketPath{"b", ""}},
                                         {"//b/k/x", S3BucketPath{"b", "k/x"}},
                                         {"/b/", S3BucketPath{"b", ""}},
                                         {"/b/d/", S3BucketPath{"b", "d/"}},
                                         {"/b//k", S3BucketPath{"b", "/k"}},
                                         {"/", std::nullopt},
                                         {"", std::nullopt},
                                         {"///", std::nullopt}}) {
    auto split = split_bucket_path(c.path);
    if (c.split) {
      ASSERT_TRUE(split) << c.path;
      EXPECT_EQ(*split, *c.split) << c.path;
    } else {
      ASSERT_FALSE(split) << c.path;
      EXPECT_EQ(split.error().kind, ErrorKind::InvalidInput);
      EXPECT_EQ(split.error().message, "S3 path is missing a bucket");
    }
  }
}

// The scheme follows the port: 443 gives https, while 9000 and 80 give http. With no region set it
// is us-east-1.
TEST(S3Paths, ClientConfigOfAMount) {
  auto m = s3_mount(443);
  m.host = "s3.example.test";
  EXPECT_EQ(s3_client_config(m)->endpoint, "https://s3.example.test:443");
  EXPECT_EQ(s3_client_config(m)->region, "us-east-1");
  m.port = 9000;
  m.region = "eu-west-3";
  EXPECT_EQ(s3_client_config(m)->endpoint, "http://s3.example.test:9000");
  EXPECT_EQ(s3_client_config(m)->region, "eu-west-3");
  m.port = 80;
  EXPECT_EQ(s3_client_config(m)->endpoint, "http://s3.example.test:80");
  m.password.reset();
  auto refused = s3_client_config(m);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(refused.error().message, "S3 requires a secret access key");
}

// A cached client is only handed to a mount that would have built the same one.
TEST(S3Paths, CachedClientIsRebuiltForOtherCredentials) {
  Loop loop;
  auto state = std::make_shared<VolumeState>("fp");
  auto mount = s3_mount(9000, "first secret");
  // The first build caches the client in the state, and the second build with the same mount gets
  // the same pointer back.
  auto first = loop.run(build_s3_client(state, mount));
  ASSERT_TRUE(first);
  auto again = loop.run(build_s3_client(state, mount));
  ASSERT_TRUE(again);
  EXPECT_EQ(first->get(), again->get());

  auto other_root = mount;
  other_root.root = "/elsewhere";
  // A different root on the same endpoint and credentials still gets the cached client, so the
  // root is not part of what decides reuse.
  EXPECT_EQ(loop.run(build_s3_client(state, other_root))->get(), first->get());

  auto other_secret = mount;
  other_secret.password = "second secret";
  auto rebuilt = loop.run(build_s3_client(state, other_secret));
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->get(), first->get());
  EXPECT_EQ((*rebuilt)->config().secret_access_key, "second secret");
  // The new client takes the place of the old one under the endpoint's key. Both secrets share
  // that key, so looking it up with the first mount finds the rebuilt client.
  EXPECT_EQ(state->s3_clients.entries.at(remote_endpoint_key(mount)).get(), rebuilt->get());

  auto other_region = other_secret;
  other_region.region = "eu-west-3";
  auto regional = loop.run(build_s3_client(state, other_region));
  ASSERT_TRUE(regional);
  EXPECT_NE(regional->get(), rebuilt->get());
  EXPECT_EQ((*regional)->config().region, "eu-west-3");

  auto no_secret = mount;
  no_secret.password.reset();
  auto refused = loop.run(build_s3_client(state, no_secret));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "S3 requires a secret access key");
  // A failed build adds nothing. The region change above also replaced the entry under the same
  // key, so one entry remains.
  EXPECT_EQ(state->s3_clients.entries.size(), 1u);
}

TEST(S3Paths, RefusalsComeBeforeAnyRequest) {
  Loop loop;
  // Nothing listens on this port: an answer proves no request was tried.
  auto client = client_for(1);
  auto provider = make_s3_provider("s3://k@127.0.0.1:1", client);
  // The bucket path is refused before any request, with InvalidInput.
  auto bucket = loop.run(provider->create_dir("/b"));
  ASSERT_FALSE(bucket);
  EXPECT_EQ(bucket.error().kind, ErrorKind::InvalidInput);
  EXPECT_EQ(bucket.error().message, "cannot create a bucket — register an existing bucket as a volume");
  // Object operations on a bucket's own path would be bucket operations in S3's API.
  for (std::string path : {"/b", "/b/", "//b"}) {
    const std::string expected = "S3 path names a bucket, not an object in it";
    EXPECT_EQ(loop.run(provider->remove_file(path)).error().message, expected) << path;
    EXPECT_EQ(loop.run(provider->open_write(path)).error().message, expected) << path;
    EXPECT_EQ(loop.run(provider->open_read(path, 0)).error().message, expected) << path;
    EXPECT_EQ(loop.run(provider->rename(path, "/b/k")).error().message, expected) << path;
    EXPECT_EQ(loop.run(provider->rename("/b/k", path)).error().message, expected) << path;
    EXPECT_EQ(loop.run(provider->open_write(path)).error().kind, ErrorKind::InvalidInput) << path;
  }
  EXPECT_EQ(loop.run(provider->remove_dir("/b")).error().message, "cannot remove a bucket");
  // A tree removal asks first: a bucket's own path (or none) is refused before its objects would go one by one.
  for (std::string path : {"/b", "/b/", "//b//", "b"}) {
    // removable is synchronous and needs no loop: it only judges the path.
    auto refused = provider->removable(path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().kind, ErrorKind::InvalidInput) << path;
    EXPECT_EQ(refused.error().message, "cannot remove a bucket — only the files and folders in it can be removed")
        << path;
  }
  // Paths with no bucket are refused too. Key paths, with or without a trailing slash, are
  // accepted.
  for (std::string path : {"/", "", "//"}) EXPECT_FALSE(provider->removable(path)) << path;
  for (std::string path : {"/b/k", "/b/dir/", "/b/a/b"}) EXPECT_TRUE(provider->removable(path)) << path;
  // The client itself refuses an empty key, independently of the provider's path checks.
  EXPECT_EQ(loop.run(client->delete_object("b", "")).error().message,
            "failed to construct request: the object key is empty");
  EXPECT_EQ(loop.run(client->put_object("b", "", {})).error().message,
            "failed to construct request: the object key is empty");
  auto no_bucket = loop.run(provider->stat("/"));
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().message, "S3 path is missing a bucket");
  // volume_id is the provider's address plus the bucket, built without a request, so it succeeds
  // even with no service listening.
  EXPECT_EQ(*loop.run(provider->volume_id("/b/k")), "s3://k@127.0.0.1:1/b");
  EXPECT_FALSE(provider->is_local());
  auto link = loop.run(provider->read_link("/b/k"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().kind, ErrorKind::Unsupported);

  // stat of an object does go out. Its dispatch failure shows that the refusals above never
  // reached the network.
  auto refused = loop.run(provider->stat("/b/k"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  EXPECT_TRUE(refused.error().message.starts_with("dispatch failure: ")) << refused.error().message;
}

// A name that is not UTF-8 can't be an S3 object's: refused before any request, the file named by its bytes.
TEST(S3Paths, NamesThatAreNotUtf8AreRefusedBeforeAnyRequest) {
  Loop loop;
  auto client = client_for(1);  // nothing listens: an answer proves no request was tried
  auto provider = make_s3_provider("s3://k@127.0.0.1:1", client);
  const std::string bad = "/b/dir/caf\xE9.txt";
  // The offending byte appears percent-encoded in a bytes-path URI, so the message stays valid
  // text.
  const std::string expected =
      "cannot store \"bytes-path:///b/dir/caf%E9.txt\" on S3: its name is not valid UTF-8, and S3 object names must be";
  // open_write, create_dir and rename's destination are each checked before any request.
  for (auto r : {loop.run(provider->open_write(bad)).error(), loop.run(provider->create_dir(bad)).error(),
                 loop.run(provider->rename("/b/k", bad)).error()}) {
    EXPECT_EQ(r.kind, ErrorKind::InvalidInput);
    EXPECT_EQ(r.message, expected);
  }
  // A valid UTF-8 name goes on to the request (and fails to connect here).
  auto fine = loop.run(provider->open_write("/b/dir/caf\xC3\xA9.txt"));
  // Either outcome passes except InvalidInput: open_write may succeed because sending waits for
  // shutdown, or it may fail on the connection.
  EXPECT_TRUE(fine || fine.error().kind != ErrorKind::InvalidInput);
}

TEST(S3Paths, RangeOnlyPastTheStartAndCopySourceEncodedPerSegment) {
  Loop loop;
  // The three answers are handed out in order: a full object, a 206 range, and a copy result.
  ScriptedPeer peer({answer(200, "0123456789"), answer(206, "abc"),
                     answer(200, "<CopyObjectResult><ETag>x</ETag></CopyObjectResult>")});
  auto client = client_for(peer.port());
  auto provider = make_s3_provider("s3://S3RVER@127.0.0.1", client);
  EXPECT_EQ(*loop.run(read_file(provider, "/b/k", 0)), "0123456789");
  EXPECT_EQ(*loop.run(read_file(provider, "/b/k", 10)), "abc");
  auto copied = loop.run(client->copy_object("b", "dir/a%2Fb c", "b", "to"));
  EXPECT_TRUE(copied) << copied.error().message;
  auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 3u);
  // A read from offset 0 carries no Range header at all.
  EXPECT_EQ(requests[0].find("Range:"), std::string::npos) << requests[0];
  // A read from offset 10 asks for everything from byte 10 on, with an open-ended range.
  EXPECT_NE(requests[1].find("Range: bytes=10-\r\n"), std::string::npos) << requests[1];
  // The copy source is encoded one segment at a time: "%" becomes "%25" and the space becomes
  // "%20", while the "/" between segments stays. So "dir/a%2Fb c" becomes "dir/a%252Fb%20c".
  EXPECT_NE(requests[2].find("x-amz-copy-source: /b/dir/a%252Fb%20c\r\n"), std::string::npos) << requests[2];
}

// A GetObject's body read in chunks of a given size, to its end.
asio::awaitable<Result<std::string>> get_in_chunks(std::shared_ptr<S3Client> client, std::string key,
                                                   std::size_t chunk) {
  // Always bucket "b" from offset 0; the chunk size limits each read_chunk, and the EXPECT_LE
  // checks that no chunk exceeds it.
  auto reader = co_await client->get_object("b", std::move(key), 0);
  if (!reader) co_return std::unexpected(reader.error());
  std::string all;
  for (;;) {
    auto got = co_await (*reader)->read_chunk(chunk);
    if (!got) co_return std::unexpected(got.error());
    if (got->empty()) co_return all;
    EXPECT_LE(got->size(), chunk);
    all += *got;
  }
}

// Bodies of every shape arrive whole, whatever the size of the reads, part of them having come in with the head; a
// connection goes back for the next request only when its response ended exactly where it said it would.
TEST(S3Paths, ResponseBodiesArriveWholeAndOnlyACleanEndKeepsTheConnection) {
  // A pattern, so that a chunk that is lost, repeated or out of place changes the content. The
  // modulo binds before the addition: i = 1 gives 'a' + 7, which is 'h'.
  std::string large(300000, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i * 7 % 26);
  // Two chunks of 5 and 6 bytes, then the zero-size chunk that ends the body. Reads of 3 bytes
  // cross every chunk boundary.
  const std::string chunked =
      "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  // The head promises 1000 bytes, but only 9 follow before the peer hangs up.
  const std::string cut = "HTTP/1.1 200 X\r\nContent-Length: 1000\r\n\r\nonly this" + kThenHangUp;
  struct Case {
    const char* what;
    std::string response;
    std::size_t chunk;
    std::optional<std::string> body;  // none: the read fails
    int connections;                  // for this request and the next
  };
  // connections is 1 when the "next" request reused the same connection, and 2 when the client
  // opened a new one. Surplus bytes after the promised length, or a body cut short, both lead to a
  // new connection.
  const std::vector<Case> cases = {
      {"a large body, large reads", answer(200, large), 256 * 1024, large, 1},
      {"a large body, reads smaller than what came with the head", answer(200, large), 1000, large, 1},
      {"a body of one byte", answer(200, "x"), 1 << 20, "x", 1},
      {"an empty body", answer(200, ""), 1 << 20, "", 1},
      {"a chunked body", chunked, 3, "hello world", 1},
      {"more bytes than the length said", answer(200, "abc") + "surplus", 1 << 20, "abc", 2},
      {"the connection closed inside the body", cut, 1 << 20, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    // The case's response answers the first request; "next" answers the second and any after it.
    ScriptedPeer peer({c.response, answer(200, "next")});
    auto client = client_for(peer.port());
    auto got = loop.run(get_in_chunks(client, "k", c.chunk));
    if (c.body) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(got->size(), c.body->size());
      // EXPECT_TRUE on the comparison keeps a failure from printing two 300000-byte strings; the
      // size check above gives the useful detail.
      EXPECT_TRUE(*got == *c.body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "response error: reading the response body: partial message");
    }
    auto next = loop.run(get_in_chunks(client, "next", 1 << 20));
    ASSERT_TRUE(next) << next.error().message;
    EXPECT_EQ(*next, "next");
    EXPECT_EQ(peer.connections(), c.connections);
  }
}

TEST(S3Paths, CopyAnsweredOkWithAnErrorBodyFails) {
  Loop loop;
  // A status of 200 whose body is an S3 error document still fails; the code is taken from the
  // body.
  ScriptedPeer peer({answer(200,
                            "<?xml version=\"1.0\"?>\n<Error><Code>InternalError</Code>"
                            "<Message>We encountered an internal error.</Message></Error>")});
  auto client = client_for(peer.port());
  auto copied = loop.run(client->copy_object("b", "from", "b", "to"));
  ASSERT_FALSE(copied);
  EXPECT_EQ(copied.error().kind, ErrorKind::Other);
  EXPECT_EQ(copied.error().message, "service error: InternalError (HTTP 200)");
}

TEST(S3Paths, ServiceErrorTextsCarryOnlyACodeShapedCode) {
  Loop loop;
  // The first code contains spaces and the client's secret, so it is not shaped like a code and
  // only the status is reported. SlowDown is shaped like a code and appears in the message.
  ScriptedPeer peer({answer(500, "<Error><Code>Bad code with secret-text</Code></Error>"),
                     answer(503, "<Error><Code>SlowDown</Code></Error>")});
  auto client = client_for(peer.port(), "secret-text");
  auto first = loop.run(client->delete_object("b", "k"));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "service error (HTTP 500)");
  auto second = loop.run(client->delete_object("b", "k"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, "service error: SlowDown (HTTP 503)");
}

// What the shared suite (ProviderConformance, instantiated below) leaves open: the exact statuses, times and texts.
TEST_F(S3ProviderTest, StatOfBucketObjectPrefixAndMissing) {
  put("/bkt/file.txt", "hello");
  put("/bkt/d/x", "x");
  auto bucket = loop.run(provider_->stat("/bkt"));
  ASSERT_TRUE(bucket) << bucket.error().message;
  // The bucket and a prefix with no marker object, d/, both report the same folder metadata.
  EXPECT_EQ(*bucket, (Metadata{std::nullopt, std::nullopt, 0, true, false}));

  auto file = loop.run(provider_->stat("/bkt/file.txt"));
  ASSERT_TRUE(file) << file.error().message;
  ASSERT_TRUE(file->modified);
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // modified is a decimal count of seconds since the epoch. A 300 s tolerance allows for clock
  // differences between s3rver and this process.
  EXPECT_LE(std::abs(std::stoll(*file->modified) - now), 300);

  auto dir = loop.run(provider_->stat("/bkt/d"));
  ASSERT_TRUE(dir) << dir.error().message;
  EXPECT_EQ(*dir, (Metadata{std::nullopt, std::nullopt, 0, true, false}));

  auto missing = loop.run(provider_->stat("/bkt/nothing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such object or prefix: /bkt/nothing");

  // A missing bucket is an Other service error, unlike a missing key in an existing bucket, which
  // gets the NotFound text above.
  auto no_bucket = loop.run(provider_->stat("/nobucket"));
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().kind, ErrorKind::Other);
  EXPECT_TRUE(no_bucket.error().message.starts_with("service error")) << no_bucket.error().message;

  // The probe uses only the first path segment, after the leading slashes, as the bucket.
  EXPECT_TRUE(loop.run(s3_probe_bucket(client_, "//bkt/sub/dir")));
  auto probe = loop.run(s3_probe_bucket(client_, "/nobucket/x"));
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().message.starts_with("service error")) << probe.error().message;
}

TEST_F(S3ProviderTest, AFolderIsItsMarkerObject) {
  ASSERT_TRUE(loop.run(provider_->create_dir("/bkt/d")));
  auto marker = loop.run(client_->head_object("bkt", "d/"));
  ASSERT_TRUE(marker && *marker) << "create_dir writes the empty object d/";
  EXPECT_EQ((*marker)->size, 0u);
  for (std::string path : {"/bkt/d", "/bkt/d/"}) {
    auto empty = loop.run(provider_->stat(path));
    ASSERT_TRUE(empty) << path << ": " << empty.error().message;
    EXPECT_EQ(*empty, (Metadata{std::nullopt, std::nullopt, 0, true, false})) << path;
  }

  put("/bkt/d/b.txt", "bb");
  put("/bkt/d/sub/deep", "deep");
  auto listed = loop.run(provider_->list_with_metadata("/bkt/d"));
  ASSERT_TRUE(listed) << listed.error().message;
  // The marker d/ is not an entry; a directory goes by its name.
  EXPECT_EQ(names_of(*listed), (std::vector<std::string>{"b.txt", "sub/"}));
  EXPECT_TRUE((*listed)[0].modified);

  // remove_dir deletes only the marker, even though objects remain under the prefix.
  ASSERT_TRUE(loop.run(provider_->remove_dir("/bkt/d")));
  EXPECT_FALSE(*loop.run(client_->head_object("bkt", "d/")));
  // Only the marker went: the folder is still there through what lies in it.
  EXPECT_EQ(*loop.run(provider_->list("/bkt/d")), (std::vector<std::string>{"b.txt", "sub"}));
}

TEST_F(S3ProviderTest, ListingOfManyPagesHasEveryEntrySorted) {
  // A page size of 2 forces the provider through several continuation tokens for the nine entries
  // under many/.
  auto paged = make_s3_provider("s3://x", client_for(server_->port(), kS3rverKey, 2));
  std::vector<std::string> expected;
  // Inserting at the front while counting down leaves expected in ascending order, f0 to f6; e/
  // then sorts before them and z/ after.
  for (int i = 6; i >= 0; --i) {
    auto name = "f" + std::to_string(i);
    put("/bkt/many/" + name, name);
    expected.insert(expected.begin(), name);
  }
  put("/bkt/many/z/inner", "");
  put("/bkt/many/e/inner", "");
  expected.insert(expected.begin(), "e/");
  expected.push_back("z/");
  auto listed = loop.run(paged->list_with_metadata("/bkt/many"));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(names_of(*listed), expected);
  // Asking the client directly for one page of 2 confirms that the listing above needed more than
  // one page.
  auto page = loop.run(client_->list_objects_v2("bkt", "many/", "/", std::nullopt, 2));
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->truncated) << "the listing above took more than one page";
}

TEST_F(S3ProviderTest, ReadOfAMissingKeyIsNotFoundWithTheServiceError) {
  // A ranged read from offset 3 of a missing key still reports NoSuchKey as NotFound.
  for (std::uint64_t offset : {0, 3}) {
    auto missing = loop.run(read_file(provider_, "/bkt/none", offset));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(missing.error().message, "service error: NoSuchKey (HTTP 404)");
  }
  // Nor is there a file in a bucket that does not exist.
  auto no_bucket = loop.run(read_file(provider_, "/nobucket/none", 0));
  ASSERT_FALSE(no_bucket);
  EXPECT_EQ(no_bucket.error().kind, ErrorKind::NotFound);
}

TEST_F(S3ProviderTest, RenameCopiesThenDeletes) {
  put("/bkt/from.txt", "content");
  // The destination is in the other bucket, so the copy crosses buckets; the source is then
  // deleted.
  ASSERT_TRUE(loop.run(provider_->rename("/bkt/from.txt", "/other/to.txt")));
  EXPECT_EQ(*loop.run(read_file(provider_, "/other/to.txt", 0)), "content");
  EXPECT_EQ(loop.run(provider_->stat("/bkt/from.txt")).error().kind, ErrorKind::NotFound);

  // "a%2Fb" is a key of its own; sent unencoded as a copy source it would name "a/b".
  put("/bkt/a%2Fb", "percent");
  put("/bkt/a/b", "slash");
  ASSERT_TRUE(loop.run(provider_->rename("/bkt/a%2Fb", "/bkt/renamed")));
  EXPECT_EQ(*loop.run(read_file(provider_, "/bkt/renamed", 0)), "percent");
  EXPECT_EQ(*loop.run(read_file(provider_, "/bkt/a/b", 0)), "slash");
  // The source key itself is gone after the rename, and a/b is untouched.
  EXPECT_FALSE(*loop.run(client_->head_object("bkt", "a%2Fb")));

  // /bkt/a exists only as the prefix of a/b, so renaming it is a folder rename.
  auto dir = loop.run(provider_->rename("/bkt/a", "/bkt/c"));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(dir.error().message, "S3 has no native rename for a prefix; falls back to copy+delete");
}

TEST_F(S3ProviderTest, WriterSendsOnceAndRefusesLaterWrites) {
  // Dropped before its shutdown: nothing is sent.
  auto dropped = loop.run(provider_->open_write("/bkt/dropped"));
  ASSERT_TRUE(dropped);
  ASSERT_TRUE(loop.run((*dropped)->write("never sent")));
  // Destroying the writer without shutdown() sends nothing, and nothing is stored.
  dropped->reset();
  EXPECT_EQ(loop.run(provider_->stat("/bkt/dropped")).error().kind, ErrorKind::NotFound);

  auto writer = loop.run(provider_->open_write("/bkt/w.txt"));
  ASSERT_TRUE(writer);
  // Opening a writer sends no request, so the key does not exist until shutdown().
  EXPECT_EQ(loop.run(provider_->stat("/bkt/w.txt")).error().kind, ErrorKind::NotFound) << "nothing sent yet";
  ASSERT_TRUE(loop.run((*writer)->write("ab")));
  // An empty write is accepted and changes nothing.
  ASSERT_TRUE(loop.run((*writer)->write("")));
  ASSERT_TRUE(loop.run((*writer)->write("cd")));
  ASSERT_TRUE(loop.run((*writer)->shutdown()));
  EXPECT_EQ(*loop.run(read_file(provider_, "/bkt/w.txt", 0)), "abcd");
  auto late = loop.run((*writer)->write("more"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, ErrorKind::Other);
  EXPECT_EQ(late.error().message, "S3Writer: write() called after flush()");
  // With the service stopped, a second shutdown() that still succeeds shows that it made no
  // request.
  server_->stop();
  EXPECT_TRUE(loop.run((*writer)->shutdown())) << "a second shutdown sends nothing";

  // Against a stopped service the upload fails, and keeps failing rather than pretending later.
  auto failing = loop.run(provider_->open_write("/bkt/x"));
  ASSERT_TRUE(loop.run((*failing)->write("x")));
  // The bytes were only buffered; the failure appears at shutdown(), which tries to send them.
  auto first = loop.run((*failing)->shutdown());
  ASSERT_FALSE(first);
  EXPECT_TRUE(first.error().message.starts_with("dispatch failure")) << first.error().message;
  // A second shutdown() after a failed send fails as well.
  EXPECT_FALSE(loop.run((*failing)->shutdown()));
}

TEST_F(S3ProviderTest, LargeWriteSpillsToDiskAndArrivesWhole) {
  // Sized to pass the spill threshold by 3 MiB and 12345 bytes, so the write moves to a temporary
  // file and ends with a partial block.
  const std::size_t total = client_->config().spill_threshold + (3u << 20) + 12345;
  std::string block(1u << 20, '\0');
  auto coro = [](ProviderPtr p, std::size_t total, std::string block) -> asio::awaitable<Result<void>> {
    auto w = co_await p->open_write("/bkt/big.bin");
    if (!w) co_return std::unexpected(w.error());
    std::size_t sent = 0;
    for (std::uint32_t n = 0; sent < total; ++n) {
      auto part = block.substr(0, std::min(block.size(), total - sent));
      // Every 4096th byte of block n is stamped with n plus its page index, taken modulo 256 by
      // the char cast. For example, block 2 at offset 8192 gets 2 + 2 = 4.
      for (std::size_t i = 0; i < part.size(); i += 4096) part[i] = static_cast<char>(n + i / 4096);
      sent += part.size();
      if (auto r = co_await (*w)->write(std::move(part)); !r) co_return r;
    }
    co_return co_await (*w)->shutdown();
  };
  auto written = loop.run(coro(provider_, total, block));
  ASSERT_TRUE(written) << written.error().message;
  auto head = loop.run(client_->head_object("bkt", "big.bin"));
  ASSERT_TRUE(head && *head);
  EXPECT_EQ((*head)->size, total);
  // Reads only the last 3 MiB + 12345 bytes, starting at that offset.
  auto tail = loop.run(read_file(provider_, "/bkt/big.bin", total - (3u << 20) - 12345));
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), (3u << 20) + 12345);
  // The last blocks are the 65th and later: their marks went through the temporary file.
  for (std::size_t i = 0; i < tail->size(); i += 4096) {
    const std::size_t at = total - tail->size() + i;
    // at / 1 MiB recovers the block number and (at % 1 MiB) / 4096 the page index. At = 5 MiB +
    // 8192 expects 5 + 2 = 7.
    ASSERT_EQ((*tail)[i], static_cast<char>(at / (1u << 20) + (at % (1u << 20)) / 4096)) << at;
  }
}

TEST_F(S3ProviderTest, SmallLimitsSpillEarlyAndRefuseOversizedUploads) {
  auto config = *s3_client_config(s3_mount(server_->port()));
  // Eight writes of 500 bytes cross the 1000-byte threshold on the third and reach exactly the
  // 4000-byte limit on the eighth.
  config.spill_threshold = 1000;
  config.single_put_limit = 4000;
  auto small = make_s3_provider("s3://x", std::make_shared<S3Client>(std::move(config)));
  const auto unnamed_before = unnamed_files_open();
  auto writer = loop.run(small->open_write("/bkt/small"));
  ASSERT_TRUE(writer);
  std::string expected;
  for (int i = 0; i < 8; ++i) {
    std::string part(500, static_cast<char>('a' + i));
    expected += part;
    ASSERT_TRUE(loop.run((*writer)->write(std::move(part))));
    // Past the threshold the bytes are in a file without a name.
    EXPECT_EQ(unnamed_files_open(), unnamed_before + (expected.size() > 1000 ? 1 : 0)) << expected.size();
  }
  ASSERT_TRUE(loop.run((*writer)->shutdown()));
  writer->reset();
  // Destroying the writer releases its temporary file.
  EXPECT_EQ(unnamed_files_open(), unnamed_before);
  EXPECT_EQ(*loop.run(read_file(small, "/bkt/small", 0)), expected);  // exactly at the limit: sent whole

  auto over = loop.run(small->open_write("/bkt/over"));
  ASSERT_TRUE(loop.run((*over)->write(std::string(3999, 'x'))));
  // 3999 + 2 = 4001 exceeds the 4000-byte limit, so this write is refused. The message names 5 GiB
  // whatever the configured limit is.
  auto refused = loop.run((*over)->write("yz"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unsupported);
  EXPECT_EQ(refused.error().message,
            "the file is larger than 5 GiB, the most one S3 upload request may carry; nothing was stored");
  // After the refusal, shutdown() fails too and stores nothing.
  EXPECT_FALSE(loop.run((*over)->shutdown()));
  EXPECT_EQ(loop.run(small->stat("/bkt/over")).error().kind, ErrorKind::NotFound);
}

TEST_F(S3ProviderTest, SecretsNeverReachErrorsOrTheLog) {
  // s3rver checks the access key id but not a V4 signature: an unknown key id gets the refusal a wrong secret gets
  // from a real service.
  const std::string secret = "Sup3r/Secret+Key=With/Parts";
  auto config = *s3_client_config(s3_mount(server_->port(), secret));
  config.access_key_id = "UNKNOWNKEY";
  auto wrong = make_s3_provider("s3://x", std::make_shared<S3Client>(std::move(config)));
  ::testing::internal::CaptureStdout();
  auto stat = loop.run(wrong->stat("/bkt/k"));
  auto listed = loop.run(wrong->list("/bkt"));
  auto written = loop.run(write_file(wrong, "/bkt/k", "data"));
  const auto log = ::testing::internal::GetCapturedStdout();
  // The three results are reduced to Result<void> so that one loop checks their errors alike.
  for (const Result<void>& r : {stat ? Result<void>{} : std::unexpected(stat.error()),
                                listed ? Result<void>{} : std::unexpected(listed.error()), written}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_TRUE(r.error().message.starts_with("service error")) << r.error().message;
    EXPECT_EQ(r.error().message.find(secret), std::string::npos);
  }
  // The failures were logged, but with no secret, no signature field and no key-derivation text.
  EXPECT_NE(log.find("s3 request failed"), std::string::npos) << log;
  EXPECT_EQ(log.find(secret), std::string::npos) << log;
  EXPECT_EQ(log.find("Signature="), std::string::npos) << log;
  EXPECT_EQ(log.find("AWS4"), std::string::npos) << log;
}

namespace s3_provider_test {

// A certificate authority and two server certificates it signed: one for 127.0.0.1, one for another name.
bool make_test_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  const std::string script =
      "set -e; cd '" + d +
      "'\n"
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=corvane-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign 2>/dev/null\n"
      "for name in good wrong; do\n"
      "  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout $name.key -out $name.csr "
      "-subj /CN=s3 2>/dev/null\n"
      "done\n"
      "echo subjectAltName=IP:127.0.0.1 > good.ext\n"
      "echo subjectAltName=DNS:other.test > wrong.ext\n"
      "for name in good wrong; do\n"
      "  openssl x509 -req -in $name.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out $name.pem -days 2 "
      "-extfile $name.ext 2>/dev/null\n"
      "done\n"
      ": > none.pem\n";
  std::ofstream(dir / "make-certs.sh") << script;
  // std::system returns 0 only when the shell ran and exited with status 0.
  return std::system(("sh '" + d + "/make-certs.sh'").c_str()) == 0;
}

}  // namespace s3_provider_test

// Each block starts its own s3rver on port 443 and stops it at the block's end, so the next block
// can bind the port again.
TEST(S3Tls, Port443SpeaksTlsAndChecksTheCertificate) {
  Loop loop;
  testing::TempDir dir;
  ASSERT_TRUE(make_test_certificates(dir.path()));
  testing::EnvGuard env;
  // The system's CA store, as OpenSSL finds it, is this test's own authority alone.
  env.set("SSL_CERT_FILE", (dir / "ca.pem").string());
  env.set("SSL_CERT_DIR", dir.path().string());
  {
    S3rver server({"bkt"}, TlsFiles{(dir / "good.key").string(), (dir / "good.pem").string()});
    ASSERT_TRUE(server.running()) << "s3rver did not start on port 443";
    auto client = std::make_shared<S3Client>(*s3_client_config(s3_mount(443)));
    // Port 443 alone makes the client use https.
    EXPECT_EQ(client->config().endpoint, "https://127.0.0.1:443");
    auto provider = make_s3_provider("s3://S3RVER@127.0.0.1:443", client);
    auto bucket = loop.run(provider->stat("/bkt"));
    ASSERT_TRUE(bucket) << bucket.error().message;
    ASSERT_TRUE(loop.run(write_file(provider, "/bkt/t.txt", "over tls")));
    // Reading "over tls" from offset 3 gives "r tls".
    EXPECT_EQ(*loop.run(read_file(provider, "/bkt/t.txt", 3)), "r tls");
  }
  {
    S3rver server({"bkt"}, TlsFiles{(dir / "wrong.key").string(), (dir / "wrong.pem").string()});
    ASSERT_TRUE(server.running());
    auto client = std::make_shared<S3Client>(*s3_client_config(s3_mount(443)));
    auto refused = loop.run(client->head_bucket("bkt"));
    ASSERT_FALSE(refused) << "a certificate for another name is refused";
    EXPECT_TRUE(refused.error().message.starts_with("dispatch failure: TLS handshake with 127.0.0.1:443"))
        << refused.error().message;
  }
  {
    // Changed before the server starts. The file store is now empty, so the good certificate's
    // authority is not trusted even though the certificate itself is unchanged.
    env.set("SSL_CERT_FILE", (dir / "none.pem").string());
    S3rver server({"bkt"}, TlsFiles{(dir / "good.key").string(), (dir / "good.pem").string()});
    ASSERT_TRUE(server.running());
    auto client = std::make_shared<S3Client>(*s3_client_config(s3_mount(443)));
    auto refused = loop.run(client->head_bucket("bkt"));
    ASSERT_FALSE(refused) << "a certificate from an authority outside the store is refused";
    EXPECT_TRUE(refused.error().message.starts_with("dispatch failure: TLS handshake")) << refused.error().message;
  }
}

TEST_F(S3ProviderTest, AnnouncedSizeIsSentAsWrittenWithoutATemporaryFile) {
  auto config = *s3_client_config(s3_mount(server_->port()));
  // The threshold is far below the 5000 bytes announced, so only the announced size keeps the
  // bytes out of a temporary file.
  config.spill_threshold = 1000;
  auto small = make_s3_provider("s3://x", std::make_shared<S3Client>(std::move(config)));
  // Replacing an existing object shows that the streamed upload overwrites it.
  ASSERT_NO_FATAL_FAILURE(put("/bkt/streamed", "what was there before"));
  const auto unnamed_before = unnamed_files_open();
  auto writer = loop.run(small->open_write("/bkt/streamed"));
  ASSERT_TRUE(writer);
  (*writer)->expect_size(5000);
  std::string sent;
  for (std::size_t size : {500, 1500, 3000}) {
    // Each piece's letter comes from the bytes sent before it: 0 gives 'a', 500 gives 'g' (500 %
    // 26 = 6), and 2000 gives 'y'.
    std::string piece(size, static_cast<char>('a' + sent.size() % 26));
    sent += piece;
    ASSERT_TRUE(loop.run((*writer)->write(std::move(piece))));
    EXPECT_EQ(unnamed_files_open(), unnamed_before) << "the bytes go to the socket, not to a file";
  }
  ASSERT_TRUE(loop.run((*writer)->shutdown()));
  writer->reset();
  auto now = loop.run(read_file(small, "/bkt/streamed", 0));
  ASSERT_TRUE(now) << now.error().message;
  EXPECT_EQ(*now, sent);
}

// A streamed upload that can't end with exactly the announced bytes is cut short on the wire: the service never gets
// a whole request, so it stores nothing (S3 keeps the old object). Seen from a peer that counts the body's bytes.
TEST(S3Streamed, AWrongSizeOrADroppedWriterNeverCompletesTheRequest) {
  const std::string wrong_size = "the file changed size while it was being sent to S3; nothing was stored";
  struct Case {
    const char* what;
    std::uint64_t announced;
    std::vector<std::size_t> pieces;
    int failing_write;  // the write that fails, or -1
    bool drop;          // the writer is dropped after its writes instead of shut down
  };
  // "fewer" sends 2000 of 5000, so shutdown() fails. "more" sends 1500, then 1000 against 2000
  // announced, so the second write (index 1) fails. "dropped" sends 2500 and destroys the writer.
  const std::vector<Case> cases = {
      {"fewer bytes than announced", 5000, {500, 1500}, -1, false},
      {"more bytes than announced", 2000, {1500, 1000}, 1, false},
      {"dropped part-way (a cancelled copy)", 5000, {2500}, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    ScriptedPeer peer({answer(200, "")});
    auto config = *s3_client_config(s3_mount(peer.port()));
    config.spill_threshold = 1000;
    auto provider = make_s3_provider("s3://x", std::make_shared<S3Client>(std::move(config)));
    auto writer = loop.run(provider->open_write("/bkt/streamed"));
    ASSERT_TRUE(writer);
    (*writer)->expect_size(c.announced);
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      auto wrote = loop.run((*writer)->write(std::string(c.pieces[i], 'x')));
      // Every write succeeds except the one at failing_write.
      ASSERT_EQ(wrote.has_value(), static_cast<int>(i) != c.failing_write);
      if (!wrote) {
        EXPECT_EQ(wrote.error().message, wrong_size);
      }
    }
    if (c.drop) {
      writer->reset();
    } else {
      auto shut = loop.run((*writer)->shutdown());
      ASSERT_FALSE(shut);
      EXPECT_EQ(shut.error().message, wrong_size);
    }
    // The peer has seen the connection end, with less body than the head announced.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (peer.body_bytes().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto heads = peer.requests();
    auto bodies = peer.body_bytes();
    ASSERT_EQ(heads.size(), 1u);
    ASSERT_EQ(bodies.size(), 1u);
    // The head announced exactly the size given to expect_size, and the body stopped short of it.
    EXPECT_NE(heads[0].find("Content-Length: " + std::to_string(c.announced) + "\r\n"), std::string::npos) << heads[0];
    EXPECT_LT(bodies[0], c.announced);
  }

  // Announced beyond the single-request limit: refused before anything is sent.
  Loop loop;
  ScriptedPeer peer({answer(200, "")});
  auto config = *s3_client_config(s3_mount(peer.port()));
  config.spill_threshold = 1000;
  // With the limit at 100000, an announced 100001 is refused on the first write, before any
  // connection is made.
  config.single_put_limit = 100000;
  auto provider = make_s3_provider("s3://x", std::make_shared<S3Client>(std::move(config)));
  auto over = loop.run(provider->open_write("/bkt/over"));
  ASSERT_TRUE(over);
  (*over)->expect_size(100001);
  auto refused = loop.run((*over)->write("x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unsupported);
  EXPECT_FALSE(loop.run((*over)->shutdown()));
  // The peer saw no request head at all.
  EXPECT_TRUE(peer.requests().empty());
}

// Each conformance test gets a fresh S3Fixture, so each has its own s3rver and freshly built tree.
INSTANTIATE_TEST_SUITE_P(S3, ProviderConformance, ::testing::Values(testing::ProviderCase{"s3", [] {
                           return std::unique_ptr<testing::ProviderFixture>(std::make_unique<S3Fixture>());
                         }}));
// A service that never stops truncating: the listing ends at whichever of its limits comes first, with an error that
// names it; a repeated token or a truncated page without one ends it at once.
TEST(S3Listing, AListingThatNeverEndsStopsAtItsLimits) {
  using Tokens = testing::EndlessS3Peer::Tokens;
  struct Case {
    const char* what;
    Tokens tokens;
    RemoteListLimits limits;
    const char* expected;
    std::size_t max_pages;  // what the service may have been asked for
  };
  // max_pages is the most pages the peer may have served before the listing stopped; the repeated
  // token stops the listing at its second page and the missing token at its first.
  const Case cases[] = {
      {"entries", Tokens::Fresh, {.entries = 250, .bytes = 1ull << 30, .pages = 1000}, "more than 250 entries", 3},
      {"bytes", Tokens::Fresh, {.entries = 1u << 30, .bytes = 1u << 20, .pages = 1000}, "more than 1 MiB", 100},
      {"pages", Tokens::Fresh, {.entries = 1u << 30, .bytes = 1ull << 30, .pages = 7}, "more than 7 pages", 7},
      {"a repeated token", Tokens::Repeated, kRemoteListLimits, "repeated a continuation token", 2},
      {"no token", Tokens::None, kRemoteListLimits, "marked truncated without a continuation token", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    testing::EndlessS3Peer peer(c.tokens, 100);
    auto config = s3_client_config(s3_mount(peer.port(), "secret"));
    // The case's limits replace the client's listing limits; the last two cases keep
    // kRemoteListLimits.
    config->list_limits = c.limits;
    auto provider = make_s3_provider("s3://k@127.0.0.1", std::make_shared<S3Client>(std::move(*config)));
    auto listed = loop.run(provider->list_with_metadata("/bkt"));
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().message.find(c.expected), std::string::npos) << listed.error().message;
    EXPECT_NE(listed.error().message.find("listing of /bkt stopped"), std::string::npos) << listed.error().message;
    EXPECT_LE(peer.pages(), c.max_pages);
  }
}

// Every listing cancelled at its deadline while the service keeps answering, the deadline landing at every stage of
// a request (connecting, writing, reading the head, reading the body, parsing): nothing outlives what it points at.
TEST(S3Listing, ListingsCancelledAtTheirDeadlineWhileTheServiceAnswers) {
  using namespace asio::experimental::awaitable_operators;
  testing::EndlessS3Peer peer(testing::EndlessS3Peer::Tokens::Fresh, 200);
  Loop loop;
  auto config = s3_client_config(s3_mount(peer.port(), "secret"));
  auto client = std::make_shared<S3Client>(std::move(*config));
  auto provider = make_s3_provider("s3://k@127.0.0.1", client);
  int timed_out = 0;
  for (int i = 0; i < 300; ++i) {
    // Deadlines step by 37 µs, modulo 3000, from 50 µs: i = 0 gives 50, i = 1 gives 87, and i = 82
    // wraps to 84. They land at different stages of a request.
    const auto deadline = std::chrono::microseconds(50 + (i * 37) % 3000);
    auto raced = loop.run([](ProviderPtr provider, std::chrono::microseconds deadline) -> asio::awaitable<int> {
      asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
      // The || operator waits for the first of the two to finish and cancels the other. index() is
      // 0 when the listing finished and 1 when the timer fired.
      auto outcome = co_await (provider->list_with_metadata("/bkt") || timer.async_wait(asio::use_awaitable));
      co_return static_cast<int>(outcome.index());
    }(provider, deadline));
    // Adding the indices counts the races the timer won.
    timed_out += raced;
  }
  // The service never ends a listing: every one of them met its deadline.
  EXPECT_EQ(timed_out, 300);
  // The client still serves.
  auto head = loop.run(client->head_bucket("bkt"));
  EXPECT_TRUE(head) << head.error().message;
}

}  // namespace corvane
