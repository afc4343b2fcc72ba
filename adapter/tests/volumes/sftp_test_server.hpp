#pragma once
// OpenSSH's sftp-server as a test peer: started over a socket pair (it speaks SFTP on its standard input and
// output, no SSH needed), and a relay that sits between a session and the server to drop, delay or rewrite chosen
// replies. The server serves the whole file system; tests use absolute paths inside their own temporary folder.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "volumes/remote/sftp_transport.hpp"
#include "volumes/remote/sftp_wire.hpp"

namespace corvane::sftp_test_server {

inline constexpr const char* kSftpServer = "/usr/lib/openssh/sftp-server";

// A transport over one end of a socket pair, as the service's SSH channel behaves: `send` queues and returns, a
// thread of its own writes, another reads.
class SocketTransport final : public sftp::Transport {
 public:
  explicit SocketTransport(int fd) : fd_(fd) {}
  ~SocketTransport() override {
    close();
    if (reader_.joinable()) reader_.join();
    ::close(fd_);
  }

  void start(Handlers handlers) override {
    handlers_ = std::move(handlers);
    writer_ = std::thread([this] { write_loop(); });
    reader_ = std::thread([this] {
      std::vector<char> buffer(256 * 1024);
      for (;;) {
        const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
        if (n <= 0) break;
        handlers_.on_data(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
      }
      open_ = false;
      handlers_.on_closed("end of stream");
    });
  }

  void send(std::string bytes) override {
    std::lock_guard lock(mutex_);
    if (!open_ || stopping_) return;
    queue_.push_back(std::move(bytes));
    wake_.notify_one();
  }

  void close() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    if (writer_.joinable() && writer_.get_id() != std::this_thread::get_id()) writer_.join();
    if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  }

  bool is_open() const override { return open_; }

 private:
  void write_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::string bytes = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      std::string_view rest(bytes);
      while (!rest.empty()) {
        const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
      lock.lock();
    }
  }

  int fd_;
  std::thread reader_;
  std::thread writer_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::atomic<bool> open_{true};
  Handlers handlers_;
};

// One sftp-server process on a socket pair.
class ServerProcess {
 public:
  ServerProcess() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 0);
      ::dup2(fds[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      ::execl(kSftpServer, kSftpServer, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    transport_ = std::make_shared<SocketTransport>(fds[0]);
  }
  ~ServerProcess() { stop(); }
  const std::shared_ptr<SocketTransport>& transport() const { return transport_; }
  pid_t pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // The server's open descriptors: every open file or folder handle is one.
  std::size_t open_descriptors() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
      ++n;
    return n;
  }

 private:
  pid_t pid_ = -1;
  std::shared_ptr<SocketTransport> transport_;
};

// What the relay does with one reply.
struct Fault {
  enum class Kind { Pass, Drop, Delay } kind = Kind::Pass;
  std::chrono::milliseconds delay{0};
  std::optional<std::string> replacement;  // a body delivered instead of the server's
};

// Between the session and the server. Replies go through `rule` (by packet body); VERSION can lose
// limits@openssh.com (or any extensions named in `strip`). Replies are delivered by their due time, so a delayed
// one lets those behind it pass (the end of the stream comes after all of them). Every request the session sends
// is recorded; `answer` may answer a request itself, as a server would, instead of passing it on (a full disk).
class FaultRelay final : public sftp::Transport {
 public:
  using Rule = std::function<Fault(std::string_view body)>;
  // The reply body for a request, or none to pass it on.
  using Answer = std::function<std::optional<std::string>(std::string_view request)>;

  explicit FaultRelay(std::shared_ptr<sftp::Transport> inner, bool strip_limits = false,
                      std::vector<std::string> strip = {})
      : inner_(std::move(inner)), strip_limits_(strip_limits), strip_(std::move(strip)) {
    if (strip_limits_) strip_.push_back("limits@openssh.com");
  }
  ~FaultRelay() override {
    close();
    if (deliverer_.joinable()) deliverer_.join();
  }

  void set_rule(Rule rule) {
    std::lock_guard lock(mutex_);
    rule_ = std::move(rule);
  }

  void set_answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  // Request bodies the session sent, in order.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  void start(Handlers handlers) override {
    outer_ = std::move(handlers);
    deliverer_ = std::thread([this] { deliver_loop(); });
    Handlers inner;
    inner.on_data = [this](std::string_view bytes) { from_server(bytes); };
    inner.on_closed = [this](std::string reason) {
      std::lock_guard lock(mutex_);
      auto due = std::chrono::steady_clock::now();
      if (!queue_.empty()) due = std::max(due, std::prev(queue_.end())->first);
      queue_.emplace(due, Item{{}, std::move(reason), true});
      wake_.notify_all();
    };
    inner_->start(std::move(inner));
  }

  void send(std::string bytes) override {
    std::string forward;
    {
      std::lock_guard lock(mutex_);
      to_server_.feed(bytes);
      while (auto next = to_server_.next()) {
        if (!*next) break;
        std::string body = std::move(**next);
        std::optional<std::string> answered = answer_ ? answer_(body) : std::nullopt;
        if (answered) {
          queue_.emplace(std::chrono::steady_clock::now(), Item{frame(*answered), {}, false});
          wake_.notify_all();
        } else {
          forward += frame(body);
        }
        sent_.push_back(std::move(body));
      }
    }
    if (!forward.empty()) inner_->send(std::move(forward));
  }
  // Nothing reaches the session after this: the session may be gone, and its executor with it.
  void close() override {
    inner_->close();
    ended_ = true;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (deliverer_.joinable() && deliverer_.get_id() != std::this_thread::get_id()) deliverer_.join();
  }
  bool is_open() const override { return inner_->is_open() && !ended_; }

 private:
  struct Item {
    std::string bytes;
    std::string reason;
    bool end = false;
  };

  static std::string frame(std::string_view body) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out.append(body);
    return out;
  }

  std::string version_without(std::string_view body) const {
    auto version = sftp::decode_version(body);
    if (!version) return std::string(body);
    std::string out;
    out.push_back(static_cast<char>(sftp::PacketType::Version));
    auto u32 = [&out](std::uint32_t v) {
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
    };
    u32(version->version);
    for (const auto& [name, data] : version->extensions) {
      if (std::find(strip_.begin(), strip_.end(), name) != strip_.end()) continue;
      u32(static_cast<std::uint32_t>(name.size()));
      out += name;
      u32(static_cast<std::uint32_t>(data.size()));
      out += data;
    }
    return out;
  }

  void from_server(std::string_view bytes) {
    from_server_.feed(bytes);
    while (auto next = from_server_.next()) {
      if (!*next) break;
      std::string body = std::move(**next);
      if (!strip_.empty() && !body.empty() && static_cast<sftp::PacketType>(body[0]) == sftp::PacketType::Version)
        body = version_without(body);
      std::lock_guard lock(mutex_);
      const Fault fault = rule_ ? rule_(body) : Fault{};
      if (fault.kind == Fault::Kind::Drop) continue;
      queue_.emplace(std::chrono::steady_clock::now() + fault.delay,
                     Item{frame(fault.replacement ? *fault.replacement : body), {}, false});
      wake_.notify_all();
    }
  }

  void deliver_loop() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      const auto due = queue_.begin()->first;
      if (std::chrono::steady_clock::now() < due) {
        // Woken early by a reply due sooner, or by the end.
        wake_.wait_until(lock, due);
        continue;
      }
      Item item = std::move(queue_.begin()->second);
      queue_.erase(queue_.begin());
      lock.unlock();
      if (item.end) {
        ended_ = true;
        outer_.on_closed(item.reason);
        return;
      }
      outer_.on_data(item.bytes);
      lock.lock();
    }
  }

  std::shared_ptr<sftp::Transport> inner_;
  const bool strip_limits_;
  std::vector<std::string> strip_;
  Handlers outer_;
  sftp::PacketSplitter from_server_;  // the inner transport's thread
  std::mutex mutex_;
  std::condition_variable wake_;
  Rule rule_;
  Answer answer_;
  sftp::PacketSplitter to_server_;
  std::vector<std::string> sent_;
  std::multimap<std::chrono::steady_clock::time_point, Item> queue_;  // equal times keep their order
  bool stopping_ = false;
  std::atomic<bool> ended_{false};
  std::thread deliverer_;
};

// The id of a request body (type byte, then the id); 0 for one too short.
inline std::uint32_t request_id(std::string_view body) {
  if (body.size() < 5) return 0;
  std::uint32_t id = 0;
  for (int i = 1; i < 5; ++i) id = (id << 8) | static_cast<std::uint8_t>(body[i]);
  return id;
}

// A STATUS reply body to request `id`.
inline std::string status_reply(std::uint32_t id, std::uint32_t code, std::string_view message) {
  std::string out;
  auto u32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  };
  out.push_back(static_cast<char>(sftp::PacketType::Status));
  u32(id);
  u32(code);
  u32(static_cast<std::uint32_t>(message.size()));
  out += message;
  u32(0);
  return out;
}

// Whether a request body is the EXTENDED request `name`.
inline bool is_extended(std::string_view body, std::string_view name) {
  if (body.size() < 9 || static_cast<sftp::PacketType>(body[0]) != sftp::PacketType::Extended) return false;
  std::uint32_t n = 0;
  for (int i = 5; i < 9; ++i) n = (n << 8) | static_cast<std::uint8_t>(body[i]);
  return body.substr(9, n) == name;
}

inline sftp::PacketType packet_type(std::string_view body) {
  return body.empty() ? sftp::PacketType{} : static_cast<sftp::PacketType>(body[0]);
}

// Waits for `done` up to `limit`, checking now and then.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace corvane::sftp_test_server

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::sftp_test_server {

// The coroutine form of wait_until: checks `done` every few milliseconds without holding a thread.
inline boost::asio::awaitable<bool> eventually(std::function<bool()> done,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  co_return true;
}

}  // namespace corvane::sftp_test_server
