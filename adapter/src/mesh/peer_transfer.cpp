/*
 * Carries out two RPC methods that push a file, or make a directory, on another Adapter. Each
 * first tries a direct PUT to the peer's "upload" or "mkdir" endpoint, checked by a
 * PinnedFingerprintVerifier built from the destination fingerprint, and on any failure logs it and
 * falls back to relay_push. The endpoint URL comes from the peer's WebSocket URL: the ws or wss
 * scheme becomes http or https, a trailing "/ws" is dropped, and the path and token go into a
 * form-encoded query. A push that succeeds either way is recorded with the source's size when its
 * metadata could be read, and when both attempts fail the error quotes both texts.
 */
#include "mesh/peer_transfer.hpp"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/ascii.hpp"
#include "core/logging.hpp"
#include "http/ws_client.hpp"
#include "mesh/relay_sender.hpp"
#include "volumes/path_resolution.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The log target that both fallback messages use.
constexpr const char* kPeerTransferLog = "corvane_adapter::peer_transfer";
// Each read of the source. Larger than a TLS record so that a read's cost is spread over many of them; two pieces
// (the one going out, the next one read meanwhile) are all a push holds of the file.
constexpr std::size_t kPeerPushPiece = 1 << 20;

// A text shorter than the prefix never matches; otherwise only the first prefix.size() bytes are
// compared, case-insensitively.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// Encodes byte by byte: letters, digits and "*-._" pass through, a space becomes '+', and any
// other byte becomes %XX in uppercase hex. Example: "a b/é" gives "a+b%2F%C3%A9".
std::string form_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
        b == '.' || b == '_') {
      out += c;
    } else if (b == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    }
  }
  return out;
}

// The source's bytes in pieces, as the direct push sends them.
PeerBodySource source_pieces(std::shared_ptr<ByteReader> reader) {
  // Each call reads the next piece of up to kPeerPushPiece bytes. The closure shares `reader`, so
  // every call continues where the last one stopped.
  return [reader]() -> asio::awaitable<std::expected<std::string, std::string>> {
    auto piece = co_await reader->read_chunk(kPeerPushPiece);
    if (!piece) co_return std::unexpected("couldn't read source: " + piece.error().message);
    co_return std::move(*piece);
  };
}

// The direct attempt's outcome, plus the size learned on the way, so that push_to_peer can record
// the size after a direct success.
struct DirectPush {
  std::expected<void, std::string> done;
  std::optional<std::uint64_t> size;  // of the source, when its metadata could be read
};

// Steps in order: resolve the provider, stat (a failure there only leaves size empty), open for
// reading at offset 0, build the URL, then PUT. The size goes into the shared `out` as soon as
// stat succeeds.
asio::awaitable<std::expected<void, std::string>> direct_push_steps(std::shared_ptr<const PeerTransferContext> ctx,
                                                                    rpc::PushToPeerParams p,
                                                                    std::shared_ptr<DirectPush> out) {
  auto& size = out->size;
  auto resolved = co_await resolve_provider(ctx->volumes, p.source_path);
  if (!resolved) co_return std::unexpected("couldn't open source: " + resolved.error().message);
  auto provider = resolved->provider;
  const std::string relative = resolved->relative_path;
  auto meta = co_await provider->stat(relative);
  if (meta) size = meta->size;
  auto opened = co_await provider->open_read(relative, 0);
  if (!opened) co_return std::unexpected("couldn't open source for reading: " + opened.error().message);
  std::shared_ptr<ByteReader> reader(std::move(*opened));
  auto url = peer_endpoint_url(p.dest_url, "upload", p.dest_path, p.dest_token);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto pin = std::make_shared<PinnedFingerprintVerifier>(p.dest_fingerprint);
  auto body = source_pieces(std::move(reader));
  // The size may be empty when stat failed; the source is streamed either way.
  auto sending = peer_put(std::move(*url), std::move(pin), size, std::move(body), ctx->direct);
  auto sent = co_await std::move(sending);
  if (!sent) {
    // A source-stage failure already reads "couldn't read source: …" from source_pieces, so it is
    // passed on without the "couldn't reach" prefix.
    if (sent.error().stage == PeerPutError::Stage::source) co_return std::unexpected(std::move(sent.error().message));
    co_return std::unexpected("couldn't reach the peer Adapter directly: " + sent.error().message);
  }
  if (sent->status < 200 || sent->status > 299)
    co_return std::unexpected("peer Adapter rejected the upload (HTTP " + sent->status_text + ")");
  co_return std::expected<void, std::string>{};
}

// Shares `out` with the steps, so a size set before a later failure is still returned alongside
// the error.
asio::awaitable<DirectPush> direct_push(std::shared_ptr<const PeerTransferContext> ctx, rpc::PushToPeerParams p) {
  auto out = std::make_shared<DirectPush>();
  auto steps = direct_push_steps(std::move(ctx), std::move(p), out);
  out->done = co_await std::move(steps);
  co_return std::move(*out);
}

// A PUT to the "mkdir" route that declares a size of 0 and supplies no body source.
asio::awaitable<std::expected<void, std::string>> direct_mkdir(std::shared_ptr<const PeerTransferContext> ctx,
                                                               rpc::MkdirOnPeerParams p) {
  auto url = peer_endpoint_url(p.dest_url, "mkdir", p.dest_path, p.dest_token);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto pin = std::make_shared<PinnedFingerprintVerifier>(p.dest_fingerprint);
  const std::optional<std::uint64_t> empty_body = 0;
  auto sending = peer_put(std::move(*url), std::move(pin), empty_body, nullptr, ctx->direct);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected("couldn't reach the peer Adapter directly: " + sent.error().message);
  if (sent->status < 200 || sent->status > 299)
    co_return std::unexpected("peer Adapter rejected the mkdir (HTTP " + sent->status_text + ")");
  co_return std::expected<void, std::string>{};
}

// A PeerTransferContext without a relay callable yields nullptr; otherwise the callable supplies
// the current relay context.
std::shared_ptr<const RelayContext> relay_context_of(const PeerTransferContext& ctx) {
  return ctx.relay ? ctx.relay() : nullptr;
}

// Maps push_to_peer onto JSON-RPC: any failure becomes kOperationFailed carrying the combined
// text, and success becomes an empty object.
asio::awaitable<rpc::JsonRpcResponse> push_method(std::shared_ptr<const PeerTransferContext> ctx,
                                                  rpc::PushToPeerParams params) {
  auto done = co_await push_to_peer(std::move(ctx), std::move(params));
  if (!done) co_return reply_error(rpc::kOperationFailed, std::move(done.error()));
  co_return reply(boost::json::object());
}

asio::awaitable<rpc::JsonRpcResponse> mkdir_method(std::shared_ptr<const PeerTransferContext> ctx,
                                                   rpc::MkdirOnPeerParams params) {
  auto done = co_await mkdir_on_peer(std::move(ctx), std::move(params));
  if (!done) co_return reply_error(rpc::kOperationFailed, std::move(done.error()));
  co_return reply(boost::json::object());
}

}  // namespace

std::string peer_base_url(std::string_view dest_url) {
  std::string out;
  if (starts_with_ascii_ci(dest_url, "wss://"))
    out = "https://" + std::string(dest_url.substr(6));
  else if (starts_with_ascii_ci(dest_url, "ws://"))
    out = "http://" + std::string(dest_url.substr(5));
  else
    out = std::string(dest_url);
  if (out.ends_with("/ws")) out.resize(out.size() - 3);
  return out;
}

std::expected<std::string, std::string> peer_endpoint_url(std::string_view dest_url, std::string_view route,
                                                          std::string_view dest_path, std::string_view dest_token) {
  const std::string text = peer_base_url(dest_url) + "/" + std::string(route);
  auto parsed = boost::urls::parse_absolute_uri(text);
  if (!parsed) return std::unexpected("malformed peer Adapter URL: " + parsed.error().message());
  boost::urls::url url(*parsed);
  std::string query = url.has_query() ? std::string(url.encoded_query()) + "&" : std::string();
  query += "path=" + form_encode(dest_path) + "&token=" + form_encode(dest_token);
  // The text is taken as already encoded, so the %XX escapes from form_encode are not encoded a
  // second time.
  url.set_encoded_query(query);
  return std::string(url.buffer());
}

asio::awaitable<std::expected<void, std::string>> push_to_peer(std::shared_ptr<const PeerTransferContext> ctx,
                                                              rpc::PushToPeerParams p) {
  auto attempt = co_await direct_push(ctx, p);
  auto& direct = attempt.done;
  if (direct) {
    record_transfer(*ctx->transfers, TransferKind::Pushed, p.source_path,
                    p.dest_fingerprint + "@" + scrub_url(peer_base_url(p.dest_url)), attempt.size);
    co_return std::expected<void, std::string>{};
  }
  LOG_INFO(kPeerTransferLog, "peer transfer: direct (tier 1) push failed, falling back to the relay (tier 3)",
           log::field("dest_fingerprint", p.dest_fingerprint), log::field("error", direct.error()));

  std::expected<void, std::string> relayed;
  std::optional<std::uint64_t> relayed_size;
  // The source is resolved again here only to learn its size for the record; relay_push itself
  // gets the source path.
  auto resolved = co_await resolve_provider(ctx->volumes, p.source_path);
  if (!resolved) {
    relayed = std::unexpected("couldn't open source: " + resolved.error().message);
  } else {
    auto meta = co_await resolved->provider->stat(resolved->relative_path);
    if (meta) relayed_size = meta->size;
    RelayPush push{RelayPush::Op::write, p.source_path, p.dest_path, p.dest_fingerprint};
    auto relay = relay_context_of(*ctx);
    auto sending = relay_push(std::move(relay), std::move(push));
    relayed = co_await std::move(sending);
  }
  if (relayed) {
    record_transfer(*ctx->transfers, TransferKind::Pushed, p.source_path, p.dest_fingerprint + "@relay", relayed_size);
    co_return std::expected<void, std::string>{};
  }
  // When both attempts fail, the message quotes each error in the order the attempts ran.
  co_return std::unexpected("direct transfer failed (" + direct.error() + "); relay fallback also failed (" +
                            relayed.error() + ")");
}

asio::awaitable<std::expected<void, std::string>> mkdir_on_peer(std::shared_ptr<const PeerTransferContext> ctx,
                                                               rpc::MkdirOnPeerParams p) {
  auto direct = co_await direct_mkdir(ctx, p);
  if (direct) co_return std::expected<void, std::string>{};
  LOG_INFO(kPeerTransferLog, "peer transfer: direct (tier 1) mkdir failed, falling back to the relay (tier 3)",
           log::field("dest_fingerprint", p.dest_fingerprint), log::field("error", direct.error()));
  // A relay mkdir has no source path; only the destination path and fingerprint matter.
  RelayPush push{RelayPush::Op::mkdir, {}, p.dest_path, p.dest_fingerprint};
  auto relay = relay_context_of(*ctx);
  auto sending = relay_push(std::move(relay), std::move(push));
  auto relayed = co_await std::move(sending);
  if (relayed) co_return std::expected<void, std::string>{};
  co_return std::unexpected("direct mkdir failed (" + direct.error() + "); relay fallback also failed (" +
                            relayed.error() + ")");
}

// Both methods capture the same shared context, and each call ignores the Session argument.
void register_peer_transfer_methods(MethodRegistry& registry, std::shared_ptr<const PeerTransferContext> context) {
  // A push reads any file of this Adapter and sends it elsewhere: no session limited to one folder may ask for it.
  constexpr MethodSpec kWholeAdapter{.whole_adapter = true};
  registry.add<rpc::PushToPeerParams>("transfer.push_to_peer", kWholeAdapter,
                                      [context](rpc::PushToPeerParams p, MethodRegistry::Session) {
                                        return push_method(context, std::move(p));
                                      });
  registry.add<rpc::MkdirOnPeerParams>("transfer.mkdir_on_peer", kWholeAdapter,
                                       [context](rpc::MkdirOnPeerParams p, MethodRegistry::Session) {
                                         return mkdir_method(context, std::move(p));
                                       });
}

}  // namespace corvane
