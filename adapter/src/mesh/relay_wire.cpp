/*
 * Encodes and decodes the relay's wire messages: the two handshake hellos, the transfer header,
 * the transfer ack, and the tag byte that starts every sealed frame's plaintext. Decoding goes
 * through one template that parses with the strict reader and then fills the record with its
 * read_into, so parse errors and shape errors both come back as text. Writers build the JSON by
 * hand with write_member, which escapes each key and value and puts a comma before every member
 * except the first.
 */
#include "mesh/relay_wire.hpp"

#include "json/json_strict.hpp"

namespace corvane {

namespace {

template <class T>
std::expected<T, std::string> decode_wire_text(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::unexpected(tree.error().text());
  // Value-initialised, so members the reader leaves alone start at zero, false or empty.
  T value{};
  if (auto e = read_into(*tree, value)) return std::unexpected(e->text());
  return value;
}

void write_member(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  json::write_string(key, out);
  out += ':';
  json::write_string(value, out);
}

}  // namespace

json::ReadResult read_into(const json::Node& node, ClientHelloWire& out) {
  // A hello sent as one JSON text would be quoted whole by the reader's message, its ticket with it.
  if (node.kind == json::Kind::string)
    return json::Error{"invalid type: string, expected struct ClientHelloWire", node.end};
  // All three members are required, and the ticket is read as a nested object by the ticket's
  // read_into, which refuses a string.
  return json::read_struct(node, "ClientHelloWire", "struct ClientHelloWire with 3 elements",
                           json::req("clientEphemeralPub", out.client_ephemeral_pub),
                           json::req("clientNonce", out.client_nonce), json::req("clientTicket", out.client_ticket));
}

json::ReadResult read_into(const json::Node& node, AdapterHelloWire& out) {
  return json::read_struct(node, "AdapterHelloWire", "struct AdapterHelloWire with 4 elements",
                           json::req("adapterEphemeralPub", out.adapter_ephemeral_pub),
                           json::req("adapterNonce", out.adapter_nonce),
                           json::req("identityPubRaw", out.identity_pub_raw), json::req("signature", out.signature));
}

json::ReadResult read_into(const json::Node& node, TransferHeader& out) {
  return json::read_struct(node, "TransferHeader", "struct TransferHeader with 2 elements", json::req("op", out.op),
                           json::req("path", out.path));
}

json::ReadResult read_into(const json::Node& node, TransferAck& out) {
  return json::read_struct(node, "Ack", "struct Ack with 2 elements", json::req("ok", out.ok),
                           json::opt("error", out.error));
}

static std::string hello_too_long() {
  return "longer than " + std::to_string(kHelloMessageMax) + " bytes";
}

std::expected<ClientHelloWire, std::string> read_client_hello(std::string_view text) {
  // The size is checked on the raw text before parsing, so an oversized hello costs no parse; a
  // text of exactly kHelloMessageMax bytes still passes.
  if (text.size() > kHelloMessageMax) return std::unexpected(hello_too_long());
  return decode_wire_text<ClientHelloWire>(text);
}

std::expected<AdapterHelloWire, std::string> read_adapter_hello(std::string_view text) {
  if (text.size() > kHelloMessageMax) return std::unexpected(hello_too_long());
  return decode_wire_text<AdapterHelloWire>(text);
}

std::string write_client_hello(const ClientHelloWire& hello) {
  std::string out = "{";
  write_member(out, "clientEphemeralPub", hello.client_ephemeral_pub, true);
  write_member(out, "clientNonce", hello.client_nonce);
  // The ticket goes in as a nested object rather than a quoted string, matching what read_into for
  // ClientHelloWire accepts.
  out += ",\"clientTicket\":";
  out += write_relay_ticket(hello.client_ticket);
  out += '}';
  return out;
}

std::string write_adapter_hello(const AdapterHelloWire& hello) {
  std::string out = "{";
  write_member(out, "adapterEphemeralPub", hello.adapter_ephemeral_pub, true);
  write_member(out, "adapterNonce", hello.adapter_nonce);
  write_member(out, "identityPubRaw", hello.identity_pub_raw);
  write_member(out, "signature", hello.signature);
  out += '}';
  return out;
}

// The tag takes the first byte and the payload follows unchanged: tag 2 with payload "{}" gives a
// 3-byte frame.
std::string tagged_frame(std::uint8_t tag, std::string_view payload) {
  std::string out;
  out.reserve(1 + payload.size());
  out += static_cast<char>(tag);
  out += payload;
  return out;
}

// The payload is a view into `plaintext` and is valid only while it lives; a frame of one byte
// gives an empty payload.
std::expected<TaggedFrame, std::string> split_tagged_frame(std::span<const std::uint8_t> plaintext) {
  if (plaintext.empty())
    return std::unexpected(
        std::string("empty frame \xE2\x80\x94 every tagged frame must carry at least its tag byte"));
  return TaggedFrame{plaintext[0],
                     std::string_view(reinterpret_cast<const char*>(plaintext.data()) + 1, plaintext.size() - 1)};
}

std::string write_transfer_header(std::string_view op, std::string_view path) {
  std::string out = "{";
  write_member(out, "op", op, true);
  write_member(out, "path", path);
  out += '}';
  return out;
}

std::expected<TransferHeader, std::string> read_transfer_header(std::string_view text) {
  return decode_wire_text<TransferHeader>(text);
}

std::string write_transfer_ack(const TransferAck& ack) {
  // The error member is written only when set, which the reader accepts because it reads `error`
  // as optional.
  std::string out = ack.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (ack.error) {
    out += ",\"error\":";
    json::write_string(*ack.error, out);
  }
  out += '}';
  return out;
}

std::expected<TransferAck, std::string> read_transfer_ack(std::string_view text) {
  return decode_wire_text<TransferAck>(text);
}

}  // namespace corvane
