#pragma once
// A blocking JSON-RPC client over one plain WebSocket to the Adapter on the loopback, making strictly sequential
// calls: a request goes out, messages are read until the one answering it, and the time from the first byte sent to
// the last byte of the answer is the call's figure.
//
// Header-only on purpose. Some benchmarks are built with header-only Asio and Beast so that they share no
// compiled code with the Adapter; the integration tests link the core library's separately compiled Asio. Each
// program compiles this header in its own configuration, so both link.

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace corvane::testing {

struct RpcAnswer {
  bool ok = false;        // an answer arrived, and it is a result
  bool answered = false;  // an answer arrived, a result or an error
  double ms = 0;          // from the first byte of the request sent to the last byte of the answer read
  std::string text;       // the whole answer
  std::string why;        // what went wrong, when not ok
};

// The text of one request; `params` is the JSON text of the params, none when empty.
inline std::string rpc_request(long id, std::string_view method, std::string_view params = {}) {
  std::string text = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")";
  text += method;
  text += '"';
  if (!params.empty()) {
    text += R"(,"params":)";
    text += params;
  }
  text += '}';
  return text;
}

// `text` as a JSON string, for paths and names in params. Only what a quoted string must escape is escaped.
inline void append_json_string(std::string_view text, std::string& out) {
  out += '"';
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

struct RpcClientOptions {
  // The upgrade's target; empty is the master session of the pairing token given to `open`.
  std::string target;
  // Each read waits at most this long (zero: as long as it takes). A read that times out ends the connection.
  std::chrono::milliseconds read_timeout{0};
  // Keep the messages a call reads past (notifications) in `notifications()`.
  bool keep_notifications = false;
};

class RpcClient {
 public:
  using Options = RpcClientOptions;

  // Connects, upgrades and reads the session's first message (the greeting notification).
  bool open(std::uint16_t port, const std::string& token, std::string& why, Options options = {}) {
    namespace asio = boost::asio;
    options_ = std::move(options);
    try {
      ws_ = std::make_unique<Ws>(io_);
      asio::ip::tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
      ws_->next_layer().connect(ep);
      ws_->next_layer().set_option(asio::ip::tcp::no_delay(true));
      if (options_.read_timeout.count() > 0) {
        timeval tv{static_cast<time_t>(options_.read_timeout.count() / 1000),
                   static_cast<suseconds_t>((options_.read_timeout.count() % 1000) * 1000)};
        ::setsockopt(ws_->next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      }
      // Answers for whole trees are large; the client must not be the limit.
      ws_->read_message_max(std::uint64_t{1} << 34);
      ws_->handshake("127.0.0.1:" + std::to_string(port),
                     options_.target.empty() ? "/ws?token=" + token : options_.target);
      ws_->text(true);
      boost::beast::flat_buffer first;
      ws_->read(first);
      greeting_ = boost::beast::buffers_to_string(first.cdata());
    } catch (const std::exception& e) {
      why = std::string("cannot open a WebSocket to the Adapter: ") + e.what();
      ws_.reset();
      return false;
    }
    return true;
  }

  bool is_open() const { return ws_ != nullptr; }
  const std::string& greeting() const { return greeting_; }
  long last_id() const { return id_; }
  std::vector<std::string>& notifications() { return notifications_; }

  // `params` is the JSON text of the params object, none when empty.
  RpcAnswer call(const std::string& method, const std::string& params = {}) {
    RpcAnswer r;
    ++id_;
    const std::string request = rpc_request(id_, method, params);
    const std::string id_key = "\"id\":" + std::to_string(id_) + ",";
    if (!ws_) {
      r.why = method + ": the connection is not open";
      return r;
    }
    try {
      auto t0 = std::chrono::steady_clock::now();
      ws_->write(boost::asio::buffer(request));
      for (;;) {
        buffer_.clear();
        ws_->read(buffer_);
        auto data = buffer_.cdata();
        std::string_view msg(static_cast<const char*>(data.data()), data.size());
        // The envelope comes first, so the id is found near the start even in a huge answer.
        if (msg.substr(0, 64).find(id_key) == std::string_view::npos) {
          if (options_.keep_notifications) notifications_.emplace_back(msg);
          continue;
        }
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        r.text.assign(msg);
        break;
      }
    } catch (const std::exception& e) {
      r.why = method + " failed on the connection: " + e.what();
      ws_.reset();
      return r;
    }
    r.answered = true;
    if (r.text.substr(0, 64).find("\"result\":") == std::string::npos) {
      r.why = method + " answered with an error: " + r.text.substr(0, 300);
      return r;
    }
    r.ok = true;
    return r;
  }

  bool send_text(const std::string& text) {
    if (!ws_) return false;
    boost::system::error_code ec;
    ws_->write(boost::asio::buffer(text), ec);
    if (ec) ws_.reset();
    return !ec;
  }

  // The next message, whatever it is; none when the connection failed, closed or the read timed out (`why`).
  std::optional<std::string> next(std::string* why = nullptr) {
    auto msg = next_view(why);
    if (!msg) return std::nullopt;
    return std::string(*msg);
  }

  // The same without a copy: the view lasts until the next read.
  std::optional<std::string_view> next_view(std::string* why = nullptr) {
    if (!ws_) {
      if (why) *why = "the connection is not open";
      return std::nullopt;
    }
    boost::system::error_code ec;
    buffer_.clear();
    ws_->read(buffer_, ec);
    if (ec) {
      if (why) *why = ec.message();
      ws_.reset();
      return std::nullopt;
    }
    auto data = buffer_.cdata();
    return std::string_view(static_cast<const char*>(data.data()), data.size());
  }

  // The text of the next request of this client's numbering, for a caller that sends it itself (with `send_text`,
  // timing from there) and reads what follows with `next`.
  std::string next_request(const std::string& method, const std::string& params = {}) {
    return rpc_request(++id_, method, params);
  }

 private:
  using Ws = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
  boost::asio::io_context io_;
  std::unique_ptr<Ws> ws_;
  boost::beast::flat_buffer buffer_;
  Options options_;
  std::string greeting_;
  std::vector<std::string> notifications_;
  long id_ = 0;
};

}  // namespace corvane::testing
