// The receiving side of a relay transfer.

#include "mesh/relay_transfer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "core/logging.hpp"
#include "base/file_replace.hpp"
#include "rpc/path_scope.hpp"
#include "transfers/plan_executor.hpp"
#include "transfers/transfer_log.hpp"
#include "tree/tree_ops.hpp"
#include "volumes/local/local_provider.hpp"
#include "volumes/path_resolution.hpp"

namespace corvane {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr const char* kRelayTransferLog = "corvane_adapter::relay_transfer";
// The one refusal text the peer gets for a missing permission and for every scope refusal, so the
// ack never says which check failed.
constexpr const char* kNotAuthorized = "not authorized to write here";

// Whole seconds print as seconds, anything else as milliseconds: 60000 ms gives "60 s" and 1500 ms
// gives "1500 ms".
std::string idle_text(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
  return std::to_string(limit.count()) + " ms";
}

// A view over the text's bytes with no copy; the text must outlive the span.
relay::ByteSpan bytes_of(std::string_view text) {
  return relay::ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

std::expected<void, std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

// Holds its arguments by value so run_blocking can carry it to the blocking pool with no
// references into the coroutine frame.
struct ScopeCheck {
  PathScope scope;
  std::string path;
  std::string own_fingerprint;
  bool operator()() const { return path_scope_allows(scope, path, own_fingerprint); }
};

// Where a scoped session's write lands, resolved once beneath the scope's root and held: the write uses this and
// never the path's text again.
struct ScopeWritePin {
  PathScope scope;
  std::string path;
  Result<PinnedWrite> operator()() const { return pin_write_in_scope(scope, path); }
};

// A new folder by name in the held folder; one that is there already (or anything else by that name) is left.
struct MakeFolderIn {
  PinnedWrite pinned;
  Result<void> operator()() const {
    // With an empty name there is no entry to create, and the call succeeds.
    if (pinned.name.empty()) return {};
    // mkdirat works relative to the held descriptor, so the path's text is not resolved again.
    // EEXIST counts as success whatever the existing entry is, and the 0777 mode is still narrowed
    // by the process umask.
    if (::mkdirat(pinned.folder->get(), pinned.name.c_str(), 0777) != 0 && errno != EEXIST)
      return std::unexpected(IoError::from_errno(errno));
    return {};
  }
};

// The file's new content in the held folder, linked or renamed in under its name at the end.
struct OpenWriterIn {
  PinnedWrite pinned;
  Result<std::unique_ptr<ByteWriter>> operator()() const {
    // An empty name leaves nothing to write content into, so it fails with EISDIR.
    if (pinned.name.empty()) return std::unexpected(IoError::from_errno(EISDIR));
    // Known absent or not, the new file goes in by name in the held folder, over whatever is there then.
    const std::string where = fd_path(pinned.folder->get()) + "/" + pinned.name;
    auto file = file_replace::FileReplacement::create_in(pinned.folder, where, true);
    if (!file) return std::unexpected(std::move(file.error()));
    return local_replacement_writer(std::move(*file));
  }
};

// The destination of a transfer: the provider and its path, or the held folder of a scoped session.
struct Destination {
  // Only one form is used: a scoped local path has `pinned` set and a null provider; any other
  // path has a provider, its relative path and no pin.
  ProviderPtr provider;
  std::string path;
  std::optional<PinnedWrite> pinned;
};

// A relayed session with a path scope and a local path is pinned beneath the scope's root; with a
// scope and any other path, only the text is judged. Everything not pinned then goes through
// provider resolution and the volume's grant.
asio::awaitable<std::expected<Destination, std::string>> find_destination(std::shared_ptr<const RelayContext> context,
                                                                          ConnectionAuth auth, std::string path) {
  using Out = std::expected<Destination, std::string>;
  const auto* relayed = std::get_if<RelayedAuth>(&auth);
  const PathScope* scope = relayed && relayed->path_scope ? &*relayed->path_scope : nullptr;
  if (scope && is_local_path_text(path)) {
    // Resolved once, beneath the scope's root; the write works on the held folder alone.
    ScopeWritePin pin{*scope, path};
    // Pinning runs on the blocking pool; its error goes only to the debug log, and the peer gets
    // the generic refusal.
    auto pinned = co_await run_blocking(blocking_pool(), std::move(pin));
    if (!pinned) {
      LOG_DEBUG(kRelayTransferLog, "relay transfer: destination refused by the scope",
                log::field("error", pinned.error().message));
      co_return Out(std::unexpect, kNotAuthorized);
    }
    co_return Destination{nullptr, path, std::move(*pinned)};
  }
  // A remote URL names nothing on this machine: its text is all the scope can judge.
  if (scope) {
    ScopeCheck check{*scope, path, context->volumes->own_fingerprint};
    const bool allowed = co_await run_blocking(blocking_pool(), std::move(check));
    if (!allowed) co_return Out(std::unexpect, kNotAuthorized);
  }
  // WebDAV and SMB destinations are refused before resolution, whether the session is scoped or
  // not.
  if (is_webdav_or_smb_path(path))
    co_return Out(std::unexpect, "this provider doesn't support writes in this build yet");
  auto resolved = co_await resolve_provider(context->volumes, path);
  if (!resolved) co_return Out(std::unexpect, "couldn't resolve destination: " + resolved.error().message);
  // A shared volume's team grant holds for this write as it does for a plan's.
  if (auto granted = require_capability(resolved->grant, "executeMove"); !granted)
    co_return Out(std::unexpect, granted.error().message);
  // From here on the provider-relative path is used, not the header's path text.
  co_return Destination{resolved->provider, resolved->relative_path, std::nullopt};
}

// Steps 2-8; the byte count of a write on success.
asio::awaitable<std::expected<std::uint64_t, std::string>> run_transfer(std::shared_ptr<const RelayContext> context,
                                                                        ConnectionAuth auth,
                                                                        std::shared_ptr<SealedBridge> bridge) {
  using Out = std::expected<std::uint64_t, std::string>;
  // The header must come first; any other frame ends the transfer before a destination is looked
  // up.
  auto first = co_await read_sealed_frame(bridge);
  if (!first) co_return Out(std::unexpect, std::move(first.error()));
  if (first->tag != static_cast<std::uint8_t>(TransferTag::header))
    co_return Out(std::unexpect, "expected the header frame first, got tag " + std::to_string(first->tag));
  auto header = read_transfer_header(first->payload);
  if (!header) co_return Out(std::unexpect, "malformed transfer header: " + header.error());

  // The op is checked before the destination is resolved, so an unknown op never triggers pinning
  // or a provider lookup.
  if (header->op != "mkdir" && header->op != "write")
    co_return Out(std::unexpect, "unknown transfer op " + header->op);
  auto finding = find_destination(context, auth, header->path);
  auto destination = co_await std::move(finding);
  if (!destination) co_return Out(std::unexpect, std::move(destination.error()));
  ProviderPtr provider = destination->provider;
  const std::string dest = destination->path;

  // A folder is made in the held folder, or by the provider together with its parents. The stream
  // must then end at once, so a data frame here fails the transfer, and the byte count reported is
  // 0.
  if (header->op == "mkdir") {
    Result<void> made;
    if (destination->pinned) {
      MakeFolderIn make{*destination->pinned};
      made = co_await run_blocking(blocking_pool(), std::move(make));
    } else {
      made = co_await create_dir_all(provider, dest);
    }
    if (!made) co_return Out(std::unexpect, "mkdir failed: " + made.error().message);
    auto end = co_await read_sealed_frame(bridge);
    if (!end) co_return Out(std::unexpect, std::move(end.error()));
    if (end->tag != static_cast<std::uint8_t>(TransferTag::end))
      co_return Out(std::unexpect, "expected end-of-stream after mkdir, got tag " + std::to_string(end->tag));
    co_return Out(std::in_place, 0);
  }

  Result<std::unique_ptr<ByteWriter>> writer;
  // A pinned destination opens its writer on the blocking pool in the held folder; a provider
  // destination first creates every missing parent folder.
  if (destination->pinned) {
    OpenWriterIn open{*destination->pinned};
    writer = co_await run_blocking(blocking_pool(), std::move(open));
  } else {
    auto parent = co_await create_dir_all(provider, parent_path(dest));
    if (!parent) co_return Out(std::unexpect, "couldn't create destination folder: " + parent.error().message);
    writer = co_await provider->open_write(dest);
  }
  if (!writer) co_return Out(std::unexpect, "couldn't open destination for writing: " + writer.error().message);
  std::uint64_t bytes = 0;
  // Data frames are written in arrival order until the end frame; the count only covers frames the
  // writer accepted.
  for (;;) {
    auto frame = co_await read_sealed_frame(bridge);
    // Returning drops the writer without its shutdown: the destination keeps what it had.
    if (!frame) co_return Out(std::unexpect, std::move(frame.error()));
    if (frame->tag == static_cast<std::uint8_t>(TransferTag::data)) {
      // The size is taken before the payload is moved into the write.
      const std::size_t size = frame->payload.size();
      auto written = co_await (*writer)->write(std::move(frame->payload));
      if (!written) co_return Out(std::unexpect, "write failed: " + written.error().message);
      bytes += size;
    } else if (frame->tag == static_cast<std::uint8_t>(TransferTag::end)) {
      // Only shutdown completes the write, so a failure here fails the transfer even after every
      // data frame was written.
      auto flushed = co_await (*writer)->shutdown();
      if (!flushed) co_return Out(std::unexpect, "flush failed: " + flushed.error().message);
      break;
    } else {
      co_return Out(std::unexpect, "unexpected tag " + std::to_string(frame->tag) + " mid-transfer");
    }
  }
  // The log records the header's path as sent, not the resolved one, and is skipped when the
  // context has no transfer log.
  if (context->transfers)
    record_transfer(*context->transfers, TransferKind::Received, header->path, "relay (delegated grant)", bytes);
  co_return Out(std::in_place, bytes);
}

}  // namespace

asio::awaitable<std::expected<OpenedFrame, std::string>> read_sealed_frame(std::shared_ptr<SealedBridge> bridge) {
  using Out = std::expected<OpenedFrame, std::string>;
  // A new timer for each frame, so the idle limit bounds the gap between frames, not the whole
  // transfer.
  asio::steady_timer timer(co_await asio::this_coro::executor, bridge->idle);
  // Whichever operation finishes first wins and the other is cancelled; index 1 means the timer
  // fired before any message came.
  auto next = co_await (bridge->inbound.recv() || timer.async_wait(asio::use_awaitable));
  if (next.index() == 1) co_return Out(std::unexpect, "no frame from the peer within " + idle_text(bridge->idle));
  auto& message = std::get<0>(next);
  if (!message || message->kind == WsMessage::Kind::Close)
    co_return Out(std::unexpect, "connection closed before the transfer completed");
  if (message->kind != WsMessage::Kind::Binary) co_return Out(std::unexpect, "expected a binary (sealed) frame");
  relay::Bytes plaintext;
  // Each frame is opened with the bridge's opener in the order the frames arrive.
  auto opened = relay::open_frame_into(bridge->opener, bytes_of(message->data), plaintext);
  if (!opened) co_return Out(std::unexpect, std::move(opened.error()));
  auto split = split_tagged_frame(plaintext);
  if (!split) co_return Out(std::unexpect, std::move(split.error()));
  // The payload is copied out because the split's view points into `plaintext`, which ends with
  // this call.
  co_return OpenedFrame{split->tag, std::string(split->payload)};
}

// Not a coroutine: the ack is sealed and queued on the outbound channel, and the result only says
// whether it could be queued.
std::expected<void, std::string> send_transfer_ack(SealedBridge& bridge, bool ok, std::optional<std::string> error) {
  const std::string plaintext =
      tagged_frame(static_cast<std::uint8_t>(TransferTag::ack), write_transfer_ack(TransferAck{ok, std::move(error)}));
  auto sealed = relay::seal_frame(bridge.sealer, bytes_of(plaintext));
  if (!sealed) return fail(std::move(sealed.error()));
  if (!bridge.outbound.send(WsMessage{WsMessage::Kind::Binary, std::string(sealed->begin(), sealed->end())}))
    return fail("connection closed");
  return {};
}

asio::awaitable<std::expected<void, std::string>> await_transfer_ack(std::shared_ptr<SealedBridge> bridge) {
  auto frame = co_await read_sealed_frame(bridge);
  if (!frame) co_return fail(std::move(frame.error()));
  if (frame->tag != static_cast<std::uint8_t>(TransferTag::ack))
    co_return fail("expected an ack frame, got tag " + std::to_string(frame->tag));
  auto ack = read_transfer_ack(frame->payload);
  if (!ack) co_return fail("malformed ack: " + ack.error());
  // The peer's own error text comes first; the generic message covers an ack with ok false and no
  // error.
  if (!ack->ok) co_return fail(ack->error.value_or("the peer Adapter rejected the transfer"));
  co_return std::expected<void, std::string>{};
}

asio::awaitable<void> receive_relay_transfer(std::shared_ptr<const RelayContext> context, std::string session_id,
                                             ConnectionAuth auth, std::shared_ptr<SealedBridge> bridge) {
  // The permission is checked before any frame is read, so a session without executeMove is
  // refused before its header is consumed.
  if (!auth_has_permission(auth, "executeMove")) {
    LOG_WARN(kRelayTransferLog, "relay transfer: connection lacks executeMove permission, refusing",
             log::field("session_id", session_id));
    (void)send_transfer_ack(*bridge, false, std::string(kNotAuthorized));
    co_return;
  }
  // A failed transfer's error text goes to the peer in the ack as well as to the log.
  auto done = co_await run_transfer(context, std::move(auth), bridge);
  // The result of sending the ack is ignored in both branches; the task ends either way.
  if (done) {
    LOG_INFO(kRelayTransferLog, "relay transfer: completed", log::field("session_id", session_id),
             log::field("bytes", *done));
    (void)send_transfer_ack(*bridge, true, std::nullopt);
  } else {
    LOG_WARN(kRelayTransferLog, "relay transfer: failed", log::field("session_id", session_id),
             log::field("error", done.error()));
    (void)send_transfer_ack(*bridge, false, done.error());
  }
}

}  // namespace corvane
