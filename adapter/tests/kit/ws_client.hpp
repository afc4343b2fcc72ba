#pragma once
// A small blocking WebSocket client for tests, over plain TCP or TLS (any certificate accepted).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvane::testing {

using namespace std::chrono_literals;

class WsClient {
 public:
  struct Options {
    std::string target = "/ws";
    std::vector<std::pair<std::string, std::string>> headers;
    bool tls = false;
  };

  // Connects and upgrades; on a refused upgrade `refused_status` holds the HTTP status and the client is
  // not connected.
  WsClient(std::uint16_t port, Options options);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool connected() const { return connected_; }
  int refused_status() const { return refused_status_; }

  bool send_text(const std::string& text);
  bool send_binary(const std::string& bytes);
  // The next text message; none on close, error or timeout. `closed()` tells which.
  std::optional<std::string> recv(std::chrono::milliseconds timeout = 10s);
  bool closed() const { return closed_; }
  // The next message of either kind (binary ones too); none on close, error or timeout.
  struct Message {
    bool text = false;
    std::string data;
  };
  std::optional<Message> recv_message(std::chrono::milliseconds timeout = 10s);
  // The close code the server sent, when it sent one.
  std::optional<int> close_code() const { return close_code_; }
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  bool closed_ = false;
  int refused_status_ = 0;
  std::optional<int> close_code_;
};

}  // namespace corvane::testing
