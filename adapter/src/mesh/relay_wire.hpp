#pragma once
// The texts a relay session exchanges in the clear (the two hello messages) and the tagged plaintext frames of a
// relay transfer. Pure readers and writers: no I/O, no keys.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mesh/relay_ticket.hpp"

namespace corvane {

// The client's first message. The byte strings stay hex here; the session decodes them.
struct ClientHelloWire {
  std::string client_ephemeral_pub;
  std::string client_nonce;
  RelayTicket client_ticket;
};

// The Adapter's answer, every member lowercase hex.
struct AdapterHelloWire {
  std::string adapter_ephemeral_pub;
  std::string adapter_nonce;
  std::string identity_pub_raw;
  std::string signature;
};

// The longest hello either side takes: a well-formed one is well under a KiB besides its ticket, and a ticket a few
// KiB. The bridge's transport refuses a longer first message by its frame header, before reading it; the readers
// refuse one too ("longer than 65536 bytes"), before parsing.
inline constexpr std::size_t kHelloMessageMax = 64 * 1024;

// The reader's message on failure; a ticket given as a text is never quoted back.
std::expected<ClientHelloWire, std::string> read_client_hello(std::string_view text);
std::string write_client_hello(const ClientHelloWire& hello);
std::string write_adapter_hello(const AdapterHelloWire& hello);
std::expected<AdapterHelloWire, std::string> read_adapter_hello(std::string_view text);

// Tags of the plaintext frames of a transfer.
enum class TransferTag : std::uint8_t { header = 1, data = 2, end = 3, ack = 4 };

struct TransferHeader {
  std::string op;  // "write" or "mkdir"; anything else reaches the receiver and is refused there
  std::string path;
};

struct TransferAck {
  bool ok = false;
  std::optional<std::string> error;
};

// The tag byte followed by the payload.
std::string tagged_frame(std::uint8_t tag, std::string_view payload);
struct TaggedFrame {
  std::uint8_t tag = 0;
  std::string_view payload;  // points into the plaintext it was split from
};
// "empty frame — every tagged frame must carry at least its tag byte" for an empty plaintext.
std::expected<TaggedFrame, std::string> split_tagged_frame(std::span<const std::uint8_t> plaintext);

std::string write_transfer_header(std::string_view op, std::string_view path);
std::expected<TransferHeader, std::string> read_transfer_header(std::string_view text);
// `ok`, then `error` only when there is one.
std::string write_transfer_ack(const TransferAck& ack);
std::expected<TransferAck, std::string> read_transfer_ack(std::string_view text);

}  // namespace corvane
