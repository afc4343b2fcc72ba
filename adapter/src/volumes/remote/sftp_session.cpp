/*
 * Runs the SFTP protocol over a byte transport: each request gets an id and a Call that is entered
 * in a table, with its own deadline, before its packet is sent, and replies are matched to their
 * Calls by id. Bytes arrive on the transport's thread and are cut into packets there. They are
 * handed to one strand, which alone touches the table, the set of abandoned opens and the closed
 * flag. Callers await a Call from their own executor, and cancelling that await abandons the
 * request. start must run first: it sends INIT for version 3, reads the extensions the server
 * offers and, when offered, its limits. File builds pipelined reads and writes on one handle and
 * closes the handle on close or, without waiting for an answer, on destruction.
 */
#include "volumes/remote/sftp_session.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace corvane::sftp {

namespace asio = boost::asio;

namespace {

// The error text of every request begun after the session shut down, and of every request still
// waiting when it did.
constexpr const char* kSessionClosed = "session closed";
// INIT's answer carries no id; it waits in the table under this one, which next_id never hands out.
constexpr std::uint32_t kVersionId = 0;

// Every failure built through here has kind Other; only posix_rename and statvfs build an
// Unsupported error directly.
IoError sftp_failure(std::string message) {
  return IoError::other(std::move(message));
}

// The request's name goes into the text, e.g. "unexpected SFTP reply to LSTAT" for a reply type
// that request never gets.
IoError unexpected_reply(const char* request) {
  return sftp_failure(std::string("unexpected SFTP reply to ") + request);
}

// An OK status is success; any other status is its "{name}: {message}"; anything else is a protocol fault.
Result<void> expect_ok(const Reply& reply, const char* request) {
  if (auto* status = std::get_if<StatusReply>(&reply)) {
    if (status->code == kStatusOk) return {};
    return std::unexpected(sftp_failure(status_text(*status)));
  }
  return std::unexpected(unexpected_reply(request));
}

}  // namespace

// One request's wait. Completed once, by whichever comes first: the reply, the deadline, the caller's cancellation
// or the end of the stream. The outcome waits here until someone awaits it (pipelined requests are awaited late).
class Session::Call {
 public:
  // opens_handle marks OPEN and OPENDIR, whose late HANDLE must still be closed if the call is
  // abandoned.
  Call(std::uint32_t id, bool opens_handle) : id_(id), opens_handle_(opens_handle) {}

  std::uint32_t id() const { return id_; }
  bool opens_handle() const { return opens_handle_; }
  // Created in begin on the strand, so its handler runs there too.
  std::optional<asio::steady_timer>& timer() { return timer_; }  // strand only

  // The first outcome wins: later ones, such as a deadline firing after the reply, find done_ set
  // and are dropped. If an awaiter has registered, it is called after the lock is released;
  // otherwise the outcome is stored for on_complete.
  void complete(Result<std::string> outcome) {
    std::function<void(Result<std::string>)> deliver;
    {
      std::lock_guard lock(mutex_);
      if (done_) return;
      done_ = true;
      if (deliver_) {
        deliver = std::move(deliver_);
        deliver_ = nullptr;
      } else {
        outcome_.emplace(std::move(outcome));
        return;
      }
    }
    deliver(std::move(outcome));
  }

  // Either runs `deliver` now with the stored outcome or keeps it for `complete`.
  void on_complete(std::function<void(Result<std::string>)> deliver) {
    std::optional<Result<std::string>> ready;
    {
      std::lock_guard lock(mutex_);
      if (!done_) {
        deliver_ = std::move(deliver);
        return;
      }
      if (outcome_) {
        ready = std::move(outcome_);
        outcome_.reset();
      } else {
        // An await after the stored outcome was already taken finds done_ set and no outcome, and
        // gets this error.
        ready.emplace(std::unexpected(sftp_failure("SFTP reply awaited twice")));
      }
    }
    deliver(std::move(*ready));
  }

 private:
  const std::uint32_t id_;
  const bool opens_handle_;
  std::mutex mutex_;
  // done_ guards outcome_ and deliver_: exactly one of them receives the outcome.
  bool done_ = false;
  std::optional<Result<std::string>> outcome_;
  std::function<void(Result<std::string>)> deliver_;
  std::optional<asio::steady_timer> timer_;
};

// State shared by the session, the posted strand tasks, the deadline and cancellation handlers and
// the transport's callbacks. The handlers and callbacks hold it weakly, so once it is gone they do
// nothing.
struct Session::Core : std::enable_shared_from_this<Session::Core> {
  Core(asio::any_io_executor ex, const std::shared_ptr<Transport>& t, std::chrono::milliseconds timeout)
      : executor(ex), strand(asio::make_strand(ex)), transport(t), request_timeout(timeout) {}

  asio::any_io_executor executor;
  asio::strand<asio::any_io_executor> strand;
  // Weak: the session owns the transport. The core may outlive it in a handler on the transport's own thread, and
  // must not be what destroys the transport there.
  std::weak_ptr<Transport> transport;
  std::chrono::milliseconds request_timeout;
  // Read from any thread by is_open; cleared by the destructor and by shut.
  std::atomic<bool> open{true};
  std::atomic<std::uint32_t> ids{1};

  // Transport thread only.
  PacketSplitter splitter;

  // Strand only.
  std::unordered_map<std::uint32_t, std::shared_ptr<Call>> pending;
  // Ids of OPEN and OPENDIR requests given up before their answer; a HANDLE that still arrives
  // under one of them is closed in dispatch.
  std::unordered_set<std::uint32_t> abandoned_opens;
  bool closed = false;

  // ids starts at 1 and wraps after 2^32 requests; on the way round, 0 is skipped because INIT's
  // answer is kept under it.
  std::uint32_t next_id() {
    for (;;) {
      const std::uint32_t id = ids.fetch_add(1);
      if (id != kVersionId) return id;
    }
  }

  // Strand: enters the call in the table, arms its deadline, and only then sends, so no reply can come first.
  void begin(std::shared_ptr<Call> call, std::string packet) {
    // After shut, a new request fails at once instead of waiting out a deadline on a stream that
    // answers nothing.
    if (closed) {
      call->complete(std::unexpected(sftp_failure(kSessionClosed)));
      return;
    }
    const std::uint32_t id = call->id();
    auto& timer = call->timer();
    timer.emplace(strand);
    timer->expires_after(request_timeout);
    // The handler holds the core weakly and looks the call up by id, so if the reply came first,
    // give_up finds nothing.
    timer->async_wait([weak = weak_from_this(), id](boost::system::error_code ec) {
      // A timer cancelled by the reply, give_up or shut reports operation_aborted and does
      // nothing.
      if (ec == asio::error::operation_aborted) return;
      if (auto core = weak.lock()) core->give_up(id, "Timeout");
    });
    pending[id] = std::move(call);
    // With the transport already gone, the call stays in the table until its deadline.
    if (auto t = transport.lock()) t->send(std::move(packet));
  }

  // Strand: the request is forgotten; a handle it may still bring is closed when it comes.
  void give_up(std::uint32_t id, const char* why) {
    // Reached from the deadline and from cancellation; whichever comes second, or comes after the
    // reply, finds no entry.
    auto it = pending.find(id);
    if (it == pending.end()) return;
    auto call = std::move(it->second);
    pending.erase(it);
    if (call->timer()) call->timer()->cancel();
    // Only handle-opening requests are remembered; late answers to other abandoned ids are simply
    // dropped in dispatch.
    if (call->opens_handle()) abandoned_opens.insert(id);
    // The awaiter sees "Timeout" or "request cancelled".
    call->complete(std::unexpected(sftp_failure(why)));
  }

  // Strand: one packet from the server.
  void dispatch(std::string body) {
    std::uint32_t id = 0;
    // VERSION has no request id, so it is matched to the INIT call under kVersionId; a packet
    // whose id cannot be read is dropped.
    if (!body.empty() && static_cast<PacketType>(body[0]) == PacketType::Version) {
      id = kVersionId;
    } else if (auto got = reply_id(body)) {
      id = *got;
    } else {
      return;
    }
    auto it = pending.find(id);
    if (it == pending.end()) {
      // A reply nobody waits for: erase clears the abandoned mark whatever the reply type, and
      // only a HANDLE gets a CLOSE, sent unanswered under a fresh id, so the server does not keep
      // that handle open.
      if (abandoned_opens.erase(id) && static_cast<PacketType>(body[0]) == PacketType::Handle) {
        if (auto reply = decode_reply(body)) {
          if (auto* handle = std::get_if<HandleReply>(&*reply)) {
            if (auto t = transport.lock()) t->send(encode_close(next_id(), handle->handle));
          }
        }
      }
      return;
    }
    auto call = std::move(it->second);
    pending.erase(it);
    if (call->timer()) call->timer()->cancel();
    // The raw body is handed over; await_reply decodes it in the awaiting coroutine.
    call->complete(std::move(body));
  }

  // Strand: the stream ended (or can no longer be trusted).
  void shut() {
    // A second call only clears open again.
    open = false;
    if (closed) return;
    closed = true;
    // The table is taken out whole before any call completes, so it is empty afterwards; abandoned
    // opens are forgotten too.
    auto calls = std::move(pending);
    pending.clear();
    abandoned_opens.clear();
    for (auto& [id, call] : calls) {
      if (call->timer()) call->timer()->cancel();
      call->complete(std::unexpected(sftp_failure(kSessionClosed)));
    }
  }
};

namespace {

// Abandons the request when the awaiting coroutine is cancelled (a deadline of the whole operation won).
class CancelSftpCall {
 public:
  CancelSftpCall(std::weak_ptr<Session::Core> core, std::uint32_t id) : core_(std::move(core)), id_(id) {}
  void operator()(asio::cancellation_type_t type) const {
    // A type of none asks for nothing; any other type abandons the request.
    if (type == asio::cancellation_type::none) return;
    if (auto core = core_.lock()) {
      // Posted because the table is strand-only and the signal comes from the canceller's side; if
      // the reply won the race, give_up finds no entry.
      asio::post(core->strand, [core, id = id_] { core->give_up(id, "request cancelled"); });
    }
  }

 private:
  std::weak_ptr<Session::Core> core_;
  std::uint32_t id_;
};

// Initiates one await: it registers the completion with the Call and ties the caller's
// cancellation slot to the request.
class InitiateAwaitCall {
 public:
  InitiateAwaitCall(std::shared_ptr<Session::Call> call, std::weak_ptr<Session::Core> core)
      : call_(std::move(call)), core_(std::move(core)) {}

  template <class Handler>
  void operator()(Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    // Tracked work keeps the handler's executor from running out of work while the reply is
    // outstanding.
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    if (slot.is_connected()) slot.template emplace<CancelSftpCall>(core_, call_->id());
    // The handler is move-only, so it is shared to fit into the copyable std::function.
    auto shared = std::make_shared<Handler>(std::move(handler));
    // Posted, never run in place: this may be the session's strand, and the caller resumes on its own executor.
    call_->on_complete([shared, work, slot](Result<std::string> outcome) mutable {
      asio::post(work, [shared, slot, outcome = std::move(outcome)]() mutable {
        // The slot is cleared before resuming, so a later cancellation no longer reaches the
        // finished request.
        if (slot.is_connected()) slot.clear();
        std::move (*shared)(std::move(outcome));
      });
    });
  }

 private:
  std::shared_ptr<Session::Call> call_;
  std::weak_ptr<Session::Core> core_;
};

// Not a coroutine: the initiation object is a temporary of this function, not of a co_await expression.
asio::awaitable<Result<std::string>> await_call_body(std::shared_ptr<Session::Call> call,
                                                     std::weak_ptr<Session::Core> core) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<std::string>)>(
      InitiateAwaitCall(std::move(call), std::move(core)), asio::use_awaitable);
}

}  // namespace

// The core gets the transport weakly; the session's transport_ is the owning reference.
Session::Session(std::shared_ptr<Transport> transport, SessionOptions options, asio::any_io_executor executor)
    : transport_(transport),
      options_(options),
      core_(std::make_shared<Core>(executor, transport_, options.request_timeout)) {}

Session::~Session() {
  // Cleared at once, so is_open answers false even before the posted shut runs.
  core_->open = false;
  transport_->close();
  // Requests still in the table (READs a dropped file had asked ahead) end now rather than at their deadlines,
  // whatever the transport does after close.
  asio::post(core_->strand, [core = core_] { core->shut(); });
}

// Both must hold: the core's flag, which drops on shut or destruction, and the transport's own
// report.
bool Session::is_open() const {
  return core_->open.load() && transport_->is_open();
}

asio::any_io_executor Session::executor() const {
  return core_->executor;
}

std::uint32_t Session::next_id() {
  return core_->next_id();
}

void Session::close() {
  // Only the transport is closed; the table is emptied by shut when the on_closed handler
  // installed in start runs.
  transport_->close();
}

std::uint32_t Session::read_size() const {
  std::uint64_t size = kDefaultReadSize;
  // The server's max_read, when limits were received and the value is nonzero, can only lower
  // kDefaultReadSize.
  if (limits_ && limits_->max_read > 0) size = std::min<std::uint64_t>(size, limits_->max_read);
  return static_cast<std::uint32_t>(size);
}

std::uint32_t Session::write_size(std::size_t handle_length) const {
  // Never more than our own largest packet, nor than the server's.
  std::uint64_t packet = kMaxPacket;
  if (limits_ && limits_->max_packet > 0) packet = std::min<std::uint64_t>(packet, limits_->max_packet);
  const std::uint64_t overhead = kWriteOverhead + handle_length;
  // E.g. a packet limit of 1000 and an overhead of 30 give WRITEs of 970 bytes; when the overhead
  // reaches the packet limit, the size falls back to 1 instead of wrapping below zero.
  std::uint64_t size = packet > overhead + 1 ? packet - overhead : 1;
  if (limits_ && limits_->max_write > 0) size = std::min<std::uint64_t>(size, limits_->max_write);
  return static_cast<std::uint32_t>(size);
}

std::shared_ptr<Session::Call> Session::send_request(std::uint32_t id, std::string packet, bool opens_handle) {
  // Returned at once while begin is still posted; the Call keeps its outcome until it is awaited,
  // so File can await pipelined READs and WRITEs later.
  auto call = std::make_shared<Call>(id, opens_handle);
  asio::post(core_->strand, [core = core_, call, packet = std::move(packet)]() mutable {
    core->begin(std::move(call), std::move(packet));
  });
  return call;
}

void Session::send_unanswered(std::string packet) {
  // Through the strand like every request, so it leaves after the requests sent before it: a CLOSE must never
  // overtake a WRITE on its handle, or a handle number the server hands out again could receive stale bytes.
  asio::post(core_->strand, [core = core_, packet = std::move(packet)]() mutable {
    // After shut, nothing is sent.
    if (core->closed) return;
    if (auto t = core->transport.lock()) t->send(std::move(packet));
  });
}

asio::awaitable<Result<Reply>> Session::await_reply(std::shared_ptr<Call> call) {
  // A failure of the wait itself (deadline, cancellation, closed session) passes through;
  // otherwise the body is decoded, and a malformed body becomes decode_reply's error.
  Result<std::string> body = co_await await_call_body(std::move(call), core_);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return decode_reply(*body);
}

asio::awaitable<Result<Reply>> Session::request(std::string packet, std::uint32_t id, bool opens_handle) {
  // The one-shot form: send, then wait; File sends with send_request and awaits with await_reply
  // separately.
  auto call = send_request(id, std::move(packet), opens_handle);
  co_return co_await await_reply(std::move(call));
}

asio::awaitable<Result<std::shared_ptr<Session>>> Session::start(std::shared_ptr<Transport> transport,
                                                                 SessionOptions options) {
  // The session's strand and its request deadlines are built on the executor that start runs on.
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Session> session(new Session(transport, options, executor));
  std::weak_ptr<Core> weak = session->core_;
  Transport::Handlers handlers;
  // Bytes are cut into packets here, on the transport's thread; everything else happens on the strand.
  handlers.on_data = [weak](std::string_view bytes) {
    auto core = weak.lock();
    if (!core) return;
    core->splitter.feed(bytes);
    std::vector<std::string> packets;
    bool broken = false;
    for (;;) {
      // An empty result means the framing is broken; an empty inner value means the bytes end in
      // the middle of a packet.
      auto next = core->splitter.next();
      if (!next) {
        broken = true;
        break;
      }
      if (!*next) break;
      packets.push_back(std::move(**next));
    }
    // One post for the whole batch keeps the packets in arrival order and dispatches them before a
    // shutdown caused by the same bytes.
    asio::post(core->strand, [core, packets = std::move(packets), broken]() mutable {
      for (auto& packet : packets) core->dispatch(std::move(packet));
      if (broken) {
        // A stream whose framing is lost cannot be read on: end it.
        core->shut();
        if (auto t = core->transport.lock()) t->close();
      }
    });
  };
  // The reason text is not used; every waiting request gets "session closed".
  handlers.on_closed = [weak](std::string) {
    if (auto core = weak.lock()) asio::post(core->strand, [core] { core->shut(); });
  };
  // The handlers are installed before INIT is sent, so the VERSION answer cannot arrive with
  // nothing to receive it.
  transport->start(std::move(handlers));

  {
    // INIT carries no id, so its Call is built by hand under kVersionId instead of taking a fresh
    // id through send_request; it still gets the request deadline.
    auto call = std::make_shared<Call>(kVersionId, false);
    asio::post(session->core_->strand, [core = session->core_, call] { core->begin(call, encode_init(3)); });
    Result<std::string> body = co_await await_call_body(call, session->core_);
    // On any failure here, the local shared pointer is the session's only owner; dropping it runs
    // the destructor, which closes the transport.
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto version = decode_version(*body);
    if (!version) co_return std::unexpected(std::move(version.error()));
    session->version_ = version->version;
    session->extension_list_ = std::move(version->extensions);
  }
  const ExtensionList& list = session->extension_list_;
  // Each flag records whether the list offers the named extension with the version string given;
  // the flags decide whether fsync, posix_rename and statvfs send a request, and whether limits
  // are asked for below.
  session->extensions_.hardlink = has_sftp_extension(list, "hardlink@openssh.com", "1");
  session->extensions_.fsync = has_sftp_extension(list, "fsync@openssh.com", "1");
  session->extensions_.statvfs = has_sftp_extension(list, "statvfs@openssh.com", "2");
  session->extensions_.limits = has_sftp_extension(list, "limits@openssh.com", "1");
  session->extensions_.posix_rename = has_sftp_extension(list, "posix-rename@openssh.com", "1");
  // Limits must come back as an EXTENDED_REPLY; any status fails start, even OK. Without the
  // extension, limits_ stays empty and read_size and write_size use only local constants.
  if (session->extensions_.limits) {
    const std::uint32_t id = session->next_id();
    auto reply = co_await session->request(encode_limits(id), id);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (auto* status = std::get_if<StatusReply>(&*reply)) co_return std::unexpected(sftp_failure(status_text(*status)));
    auto* extended = std::get_if<ExtendedReply>(&*reply);
    if (!extended) co_return std::unexpected(unexpected_reply("limits@openssh.com"));
    auto limits = decode_limits(extended->data);
    if (!limits) co_return std::unexpected(std::move(limits.error()));
    session->limits_ = *limits;
  }
  co_return session;
}

asio::awaitable<Result<Attrs>> Session::lstat(std::string path) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_lstat(id, path), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* attrs = std::get_if<AttrsReply>(&*reply)) co_return std::move(attrs->attrs);
  // ATTRS is the result; a failing status becomes its text; an OK status, which LSTAT never
  // expects, is reported as an unexpected reply. fstat and stat follow the same rules.
  auto ok = expect_ok(*reply, "LSTAT");
  co_return std::unexpected(ok ? unexpected_reply("LSTAT") : std::move(ok.error()));
}

asio::awaitable<Result<Attrs>> Session::fstat(std::string handle) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_fstat(id, handle), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* attrs = std::get_if<AttrsReply>(&*reply)) co_return std::move(attrs->attrs);
  auto ok = expect_ok(*reply, "FSTAT");
  co_return std::unexpected(ok ? unexpected_reply("FSTAT") : std::move(ok.error()));
}

asio::awaitable<Result<std::unique_ptr<File>>> Session::open(std::string path, std::uint32_t pflags, Attrs attrs) {
  const std::uint32_t id = next_id();
  // Marked as opening a handle, so a HANDLE that arrives after a timeout or cancellation is closed
  // rather than left open on the server.
  auto reply = co_await request(encode_open(id, path, pflags, attrs), id, true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* handle = std::get_if<HandleReply>(&*reply))
    co_return std::make_unique<File>(shared_from_this(), std::move(handle->handle));
  auto ok = expect_ok(*reply, "OPEN");
  co_return std::unexpected(ok ? unexpected_reply("OPEN") : std::move(ok.error()));
}

asio::awaitable<Result<std::string>> Session::opendir(std::string path) {
  const std::uint32_t id = next_id();
  // Marked as opening a handle for the same reason as OPEN.
  auto reply = co_await request(encode_opendir(id, path), id, true);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* handle = std::get_if<HandleReply>(&*reply)) co_return std::move(handle->handle);
  auto ok = expect_ok(*reply, "OPENDIR");
  co_return std::unexpected(ok ? unexpected_reply("OPENDIR") : std::move(ok.error()));
}

asio::awaitable<Result<std::optional<std::vector<NameEntry>>>> Session::readdir(std::string handle) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_readdir(id, handle), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* names = std::get_if<NameReply>(&*reply))
    co_return std::optional<std::vector<NameEntry>>(std::move(names->entries));
  // An EOF status ends the listing as an empty optional; a NAME reply, even one with no entries,
  // is a batch and the caller reads on.
  if (auto* status = std::get_if<StatusReply>(&*reply); status && status->code == kStatusEof)
    co_return std::optional<std::vector<NameEntry>>();
  auto ok = expect_ok(*reply, "READDIR");
  co_return std::unexpected(ok ? unexpected_reply("READDIR") : std::move(ok.error()));
}

asio::awaitable<Result<void>> Session::close_handle(std::string handle) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_close(id, handle), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "CLOSE");
}

asio::awaitable<Result<void>> Session::remove(std::string path) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_remove(id, path), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "REMOVE");
}

asio::awaitable<Result<void>> Session::mkdir(std::string path) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_mkdir(id, path), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "MKDIR");
}

asio::awaitable<Result<void>> Session::rmdir(std::string path) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_rmdir(id, path), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "RMDIR");
}

asio::awaitable<Result<void>> Session::rename(std::string from, std::string to) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_rename(id, from, to), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "RENAME");
}

asio::awaitable<Result<std::string>> Session::readlink(std::string path) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_readlink(id, path), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Only the first name counts; a NAME reply with no entries is an error.
  if (auto* names = std::get_if<NameReply>(&*reply)) {
    if (names->entries.empty()) co_return std::unexpected(sftp_failure("READLINK answered no name"));
    co_return std::move(names->entries.front().filename);
  }
  auto ok = expect_ok(*reply, "READLINK");
  co_return std::unexpected(ok ? unexpected_reply("READLINK") : std::move(ok.error()));
}

asio::awaitable<Result<void>> Session::symlink(std::string target, std::string link) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_symlink(id, target, link), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "SYMLINK");
}

asio::awaitable<Result<void>> Session::fsync(std::string handle) {
  // Without the extension this succeeds without asking the server, so flush does not fail for its
  // lack.
  if (!extensions_.fsync) co_return Result<void>();
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_fsync(id, handle), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "fsync@openssh.com");
}

asio::awaitable<Result<Attrs>> Session::stat(std::string path) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_stat(id, path), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* attrs = std::get_if<AttrsReply>(&*reply)) co_return std::move(attrs->attrs);
  auto ok = expect_ok(*reply, "STAT");
  co_return std::unexpected(ok ? unexpected_reply("STAT") : std::move(ok.error()));
}

asio::awaitable<Result<std::string>> Session::realpath(std::string path) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_realpath(id, path), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* names = std::get_if<NameReply>(&*reply)) {
    if (names->entries.empty()) co_return std::unexpected(sftp_failure("REALPATH answered no name"));
    co_return std::move(names->entries.front().filename);
  }
  auto ok = expect_ok(*reply, "REALPATH");
  co_return std::unexpected(ok ? unexpected_reply("REALPATH") : std::move(ok.error()));
}

asio::awaitable<Result<void>> Session::fsetstat(std::string handle, Attrs attrs) {
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_fsetstat(id, handle, attrs), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "FSETSTAT");
}

asio::awaitable<Result<void>> Session::posix_rename(std::string from, std::string to) {
  // Unlike fsync, a missing extension is an error of kind Unsupported, distinct from the kind
  // Other of server failures.
  if (!extensions_.posix_rename)
    co_return std::unexpected(IoError{ErrorKind::Unsupported, "the server offers no posix-rename@openssh.com"});
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_posix_rename(id, from, to), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return expect_ok(*reply, "posix-rename@openssh.com");
}

asio::awaitable<Result<Statvfs>> Session::statvfs(std::string path) {
  if (!extensions_.statvfs)
    co_return std::unexpected(IoError{ErrorKind::Unsupported, "the server offers no statvfs@openssh.com"});
  const std::uint32_t id = next_id();
  auto reply = co_await request(encode_statvfs(id, path), id);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  if (auto* extended = std::get_if<ExtendedReply>(&*reply)) co_return decode_statvfs(extended->data);
  auto ok = expect_ok(*reply, "statvfs@openssh.com");
  co_return std::unexpected(ok ? unexpected_reply("statvfs@openssh.com") : std::move(ok.error()));
}

// --- File ---

struct File::InFlight {
  // One READ or WRITE in flight: the offset and length asked for, and the Call its answer comes
  // to.
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
  std::shared_ptr<Session::Call> call;
};

File::File(std::shared_ptr<Session> session, std::string handle)
    : session_(std::move(session)), handle_(std::move(handle)) {}

File::~File() {
  // Nobody waits for this answer; READs still in flight are answered first and dropped.
  if (!closed_ && session_) session_->send_unanswered(encode_close(session_->next_id(), handle_));
}

// Pending READs are abandoned and buffered bytes dropped; WRITEs in flight are untouched, and the
// next read starts new READs at offset.
void File::seek(std::uint64_t offset) {
  drop_read_ahead();
  read_spare_.clear();
  read_spare_at_ = 0;
  read_eof_ = false;
  position_ = offset;
  next_read_offset_ = offset;
}

void File::drop_read_ahead() {
  // Their answers are dropped when they come; the server reads nothing twice that we use.
  reads_.clear();
}

asio::awaitable<Result<std::string>> File::read(std::size_t max) {
  if (closed_) co_return std::unexpected(sftp_failure("SFTP file already closed"));
  // A request for zero bytes is treated as one, so an empty result always means end of file.
  if (max == 0) max = 1;
  // Bytes left over from an earlier, larger reply go out first; e.g. after a read of 1000 from a
  // 4096-byte reply, the next reads take from the remaining 3096.
  if (read_spare_at_ < read_spare_.size()) {
    const std::size_t n = std::min(max, read_spare_.size() - read_spare_at_);
    std::string out = read_spare_.substr(read_spare_at_, n);
    read_spare_at_ += n;
    position_ += n;
    co_return out;
  }
  if (reads_.empty()) {
    if (read_eof_) co_return std::string();
    // With nothing in flight, READs restart at position_, the first byte not yet handed out.
    next_read_offset_ = position_;
  }
  const std::uint32_t size = session_->read_size();
  // The window opens as whole replies come back, so a small file costs one READ and a large one keeps
  // pipeline_depth of them in flight.
  while (reads_.size() < read_window_) {
    const std::uint32_t id = session_->next_id();
    auto call = session_->send_request(id, encode_read(id, handle_, next_read_offset_, size));
    reads_.push_back(std::make_shared<InFlight>(InFlight{next_read_offset_, size, std::move(call)}));
    next_read_offset_ += size;
  }
  // The oldest READ is awaited first, so bytes come back in file order.
  auto front = std::move(reads_.front());
  reads_.pop_front();
  auto reply = co_await session_->await_reply(front->call);
  if (!reply) {
    drop_read_ahead();
    co_return std::unexpected(std::move(reply.error()));
  }
  if (auto* status = std::get_if<StatusReply>(&*reply)) {
    drop_read_ahead();
    if (status->code == kStatusEof) {
      read_eof_ = true;
      co_return std::string();
    }
    co_return std::unexpected(sftp_failure(status_text(*status)));
  }
  auto* data = std::get_if<DataReply>(&*reply);
  if (!data) {
    drop_read_ahead();
    co_return std::unexpected(unexpected_reply("READ"));
  }
  // A reply longer than the READ asked for is rejected, and the rest of the window is dropped.
  if (data->data.size() > front->length) {
    drop_read_ahead();
    co_return std::unexpected(sftp_failure("SFTP server sent more data than asked for"));
  }
  // An empty DATA reply is taken as end of file, like an EOF status.
  if (data->data.empty()) {
    drop_read_ahead();
    read_eof_ = true;
    co_return std::string();
  }
  if (data->data.size() < front->length) {
    // A short answer (the end of the file, or a server that reads less): the READs after it asked for the wrong
    // offsets. Start again right after these bytes.
    drop_read_ahead();
    next_read_offset_ = front->offset + data->data.size();
  } else if (read_window_ < session_->options().pipeline_depth) {
    read_window_ = std::min(read_window_ * 2, std::max<std::size_t>(session_->options().pipeline_depth, 1));
  }
  std::string out = std::move(data->data);
  if (out.size() > max) {
    // The rest is handed out from where it lies, without moving it forward on every call.
    read_spare_ = std::move(out);
    read_spare_at_ = max;
    out = read_spare_.substr(0, max);
  }
  // position_ counts only the bytes handed out, never the bytes waiting in read_spare_.
  position_ += out.size();
  co_return out;
}

// Chunks go out at position_, which advances at once; the call returns when every chunk is sent,
// not answered, so a WRITE's failure shows up in a later write, flush or close.
asio::awaitable<Result<void>> File::write(std::string data) {
  if (closed_) co_return std::unexpected(sftp_failure("SFTP file already closed"));
  // A failure is sticky: once a WRITE failed, every later write returns that failure without
  // sending anything.
  if (write_failure_) co_return std::unexpected(*write_failure_);
  const std::size_t chunk = session_->write_size(handle_.size());
  const std::size_t depth = std::max<std::size_t>(session_->options().pipeline_depth, 1);
  // Empty data sends nothing and succeeds. E.g. 2500 bytes with a chunk size of 1000 go out as
  // WRITEs of 1000, 1000 and 500 at position_, position_ + 1000 and position_ + 2000.
  for (std::size_t done = 0; done < data.size();) {
    // At most depth WRITEs stay in flight; once that many are out, the oldest is awaited before
    // the next is sent.
    while (writes_.size() >= depth) {
      auto front = std::move(writes_.front());
      writes_.pop_front();
      auto reply = co_await session_->await_reply(front->call);
      Result<void> ok = reply ? expect_ok(*reply, "WRITE") : Result<void>(std::unexpected(reply.error()));
      if (!ok) {
        write_failure_ = ok.error();
        co_return std::unexpected(std::move(ok.error()));
      }
    }
    const std::size_t n = std::min(chunk, data.size() - done);
    const std::uint32_t id = session_->next_id();
    auto call =
        session_->send_request(id, encode_write(id, handle_, position_, std::string_view(data).substr(done, n)));
    writes_.push_back(std::make_shared<InFlight>(InFlight{position_, static_cast<std::uint32_t>(n), std::move(call)}));
    position_ += n;
    done += n;
  }
  co_return Result<void>();
}

// Awaits every WRITE still in flight, even after one has failed, so writes_ ends empty; the first
// failure is kept and returned.
asio::awaitable<Result<void>> File::drain_writes() {
  while (!writes_.empty()) {
    auto front = std::move(writes_.front());
    writes_.pop_front();
    auto reply = co_await session_->await_reply(front->call);
    Result<void> ok = reply ? expect_ok(*reply, "WRITE") : Result<void>(std::unexpected(reply.error()));
    if (!ok && !write_failure_) write_failure_ = ok.error();
  }
  if (write_failure_) co_return std::unexpected(*write_failure_);
  co_return Result<void>();
}

asio::awaitable<Result<void>> File::flush() {
  if (closed_) co_return std::unexpected(sftp_failure("SFTP file already closed"));
  // Every WRITE is answered before fsync is asked, so a failed WRITE is reported instead of a
  // sync.
  auto drained = co_await drain_writes();
  if (!drained) co_return drained;
  co_return co_await session_->fsync(handle_);
}

// A second close returns success without sending anything. The handle is closed on the server even
// when a WRITE failed, and that failure is then returned ahead of CLOSE's own result.
asio::awaitable<Result<void>> File::close() {
  if (closed_) co_return Result<void>();
  drop_read_ahead();
  auto drained = co_await drain_writes();
  // Set before CLOSE is awaited, so the destructor sends no second CLOSE even if this await fails
  // or is cancelled.
  closed_ = true;
  auto closed = co_await session_->close_handle(handle_);
  if (!drained) co_return drained;
  co_return closed;
}

}  // namespace corvane::sftp
