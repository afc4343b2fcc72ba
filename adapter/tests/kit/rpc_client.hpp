#pragma once
// A blocking JSON-RPC client over one plain WebSocket to the Adapter on the loopback, making strictly sequential
// calls: a request goes out, messages are read until the one answering it, and the time from the first byte sent to
// the last byte of the answer is the call's figure.
//
// Compiled once (rpc_client.cpp, the library corvane_test_kit_rpc) over the async floor's compiled Asio and Beast:
// a program that only makes calls includes no Asio or Beast header through this one.

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  RpcClient();
  ~RpcClient();
  RpcClient(const RpcClient&) = delete;
  RpcClient& operator=(const RpcClient&) = delete;

  // Connects, upgrades and reads the session's first message (the greeting notification).
  bool open(std::uint16_t port, const std::string& token, std::string& why, Options options = {});

  bool is_open() const;
  const std::string& greeting() const { return greeting_; }
  long last_id() const { return id_; }
  std::vector<std::string>& notifications() { return notifications_; }

  // `params` is the JSON text of the params object, none when empty.
  RpcAnswer call(const std::string& method, const std::string& params = {});

  bool send_text(const std::string& text);

  // The next message, whatever it is; none when the connection failed, closed or the read timed out (`why`).
  std::optional<std::string> next(std::string* why = nullptr);

  // The same without a copy: the view lasts until the next read.
  std::optional<std::string_view> next_view(std::string* why = nullptr);

  // The text of the next request of this client's numbering, for a caller that sends it itself (with `send_text`,
  // timing from there) and reads what follows with `next`.
  std::string next_request(const std::string& method, const std::string& params = {}) {
    return rpc_request(++id_, method, params);
  }

 private:
  // The io_context, the WebSocket (none while closed) and the read buffer: Asio and Beast stay in rpc_client.cpp.
  struct Link;
  std::unique_ptr<Link> link_;
  Options options_;
  std::string greeting_;
  std::vector<std::string> notifications_;
  long id_ = 0;
};

}  // namespace corvane::testing
