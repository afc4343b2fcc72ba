#include "transfers/body_pump.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "base/fd.hpp"
#include "http/chunked_framing.hpp"

namespace corvane {

namespace asio = boost::asio;

namespace {

// The pieces read and then written: as large as the body buffer of the web servers it is measured against. Pieces
// of 256 KiB stayed in the core's cache between the read and the write, yet cost more per byte in all (more calls,
// more turns of the TCP receive path), and the loopback rate fell with them.
constexpr std::size_t kPumpBuffer = 1 << 20;
// The file gets pieces of this size, not whatever each read brought: writes of one steady size cost the page cache
// less per byte than writes of the sizes reads happen to return. Just under a MiB: a write of a whole MiB at a MiB
// boundary has the kernel look for a 1 MiB folio, which on a machine whose memory is cut up cost several times the
// copy itself (writes of 1 MiB from a file's start ran at a fifth of the rate of writes of 960 KiB).
constexpr std::size_t kPumpPiece = kPumpBuffer - (64 << 10);
// A turn's share, after which the pool thread is given back: a share of time, not of bytes. A turn ends with the
// writer behind drained and the work handed through the event loop back to the pool, a pause in which the socket
// fills and the client stops sending. Turns of 64 MiB ended every 15 ms at loopback rates, and uploads ran 10-20%
// slower than with turns of 100 ms. A share of time also bounds how long one upload keeps a pool thread, whatever the
// client's pace.
constexpr auto kPumpTurn = std::chrono::milliseconds(100);
// Milliseconds a turn waits on its own thread for a socket that is empty for now, and the bytes it waits for.
constexpr int kPumpLinger = 2;
constexpr std::size_t kLingerLow = 256 << 10;

// What one turn of the pump did.
struct PumpTurn {
  std::uint64_t taken = 0;    // bytes read from the socket
  std::uint64_t written = 0;  // bytes of payload written to the file
  int read_error = 0;
  int write_error = 0;
  std::optional<IoError> framing_error;
  bool ended = false;     // the client ended the connection
  bool drained = false;   // the socket has nothing more for now
  bool finished = false;  // a chunked body's end was found
  std::string after;      // what was read past that end
};

// Writes all of `data` to `fd`; 0, or the failure's errno. `written` counts what went.
int write_bytes(int fd, const char* data, std::size_t size, std::uint64_t& written) {
  for (std::size_t put = 0; put < size;) {
    const ssize_t w = ::write(fd, data + put, size - put);
    if (w < 0 && errno == EINTR) continue;
    // A write that takes nothing would never end.
    if (w <= 0) return w < 0 ? errno : EIO;
    put += static_cast<std::size_t>(w);
    written += static_cast<std::uint64_t>(w);
  }
  return 0;
}

// The stretches of payload the framing found, in as few calls as the system allows: a body of many small chunks is
// not one write per chunk. 0, or the failure's errno.
int write_stretches(int fd, const std::vector<std::string_view>& stretches, std::uint64_t& written) {
  std::size_t next = 0;
  while (next < stretches.size()) {
    iovec pieces[IOV_MAX > 1024 ? 1024 : IOV_MAX];
    std::size_t count = 0;
    std::size_t bytes = 0;
    for (; next + count < stretches.size() && count < std::size(pieces); ++count) {
      const auto& piece = stretches[next + count];
      pieces[count] = iovec{const_cast<char*>(piece.data()), piece.size()};
      bytes += piece.size();
    }
    ssize_t w;
    do w = ::writev(fd, pieces, static_cast<int>(count));
    while (w < 0 && errno == EINTR);
    if (w <= 0) return w < 0 ? errno : EIO;
    written += static_cast<std::uint64_t>(w);
    if (static_cast<std::size_t>(w) < bytes) {
      // A short write: the rest of this batch goes piece by piece.
      std::size_t skip = static_cast<std::size_t>(w);
      for (std::size_t i = 0; i < count; ++i) {
        const auto& piece = stretches[next + i];
        if (skip >= piece.size()) {
          skip -= piece.size();
          continue;
        }
        if (const int error = write_bytes(fd, piece.data() + skip, piece.size() - skip, written)) return error;
        skip = 0;
      }
    }
    next += count;
  }
  return 0;
}

// A read buffer whose payload waits for the file.
struct PayloadBuffer {
  std::unique_ptr<char[]> buffer;
  std::size_t capacity = 0;
  std::vector<std::string_view> payload;
};

// A body's writes, taken off the reading thread: the file gets one buffer's payload while the next buffer is read
// (and, chunked, taken apart), so the copy out of the socket and the copy into the file overlap instead of taking
// turns: on this machine about 0.09 s and 0.15 s of every GB, one after the other. Splicing the socket into the file
// through a pipe, which skips the first copy, did worse: the pipe's writes into the file cost more than plain writes,
// and the socket's receive window, which grows with the reads that copy, often stayed small. One thread writes at a
// time, the batches in order: the reader when it would otherwise wait for a writer not yet started (so a pool of one
// thread still moves), else a job of the pool.
class WriteBehind : public std::enable_shared_from_this<WriteBehind> {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}

  // Queues the batch; returns a buffer to read on into, after waiting for one if all are in use.
  PayloadBuffer hand_over(PayloadBuffer batch) {
    std::unique_lock lock(mutex_);
    pending_.push_back(std::move(batch));
    if (!writing_ && !posted_) {
      posted_ = true;
      asio::post(blocking_pool(), [self = shared_from_this()] { self->run(); });
    }
    for (;;) {
      if (!spare_.empty()) {
        PayloadBuffer next = std::move(spare_.back());
        spare_.pop_back();
        return next;
      }
      if (made_ < kBuffers) {
        ++made_;
        return PayloadBuffer{std::make_unique_for_overwrite<char[]>(kPumpBuffer), kPumpBuffer, {}};
      }
      if (!writing_)
        write_pending(lock);
      else
        changed_.wait(lock);
    }
  }

  // Once nothing is queued or being written: what was written since the last call, and the first failure.
  std::pair<std::uint64_t, int> settle() {
    std::unique_lock lock(mutex_);
    while (writing_ || !pending_.empty()) {
      if (!writing_)
        write_pending(lock);
      else
        changed_.wait(lock);
    }
    return {std::exchange(written_, 0), error_};
  }

  bool failed() {
    std::lock_guard lock(mutex_);
    return error_ != 0;
  }

 private:
  // The buffers of one body: the one being read, and those queued or being written.
  static constexpr int kBuffers = 3;

  void run() {
    std::unique_lock lock(mutex_);
    posted_ = false;
    if (!writing_) write_pending(lock);
  }

  // Takes the writer's part and writes what is queued; after a failure the rest is dropped.
  void write_pending(std::unique_lock<std::mutex>& lock) {
    writing_ = true;
    while (!pending_.empty()) {
      PayloadBuffer batch = std::move(pending_.front());
      pending_.pop_front();
      const bool write = error_ == 0;
      lock.unlock();
      std::uint64_t written = 0;
      const int error = write ? write_stretches(fd_, batch.payload, written) : 0;
      batch.payload.clear();
      lock.lock();
      written_ += written;
      if (error_ == 0) error_ = error;
      // A buffer grown for bytes the connection had read ahead goes; a usual one is read into again.
      if (batch.capacity == kPumpBuffer)
        spare_.push_back(std::move(batch));
      else
        --made_;
      changed_.notify_all();
    }
    writing_ = false;
    changed_.notify_all();
  }

  const int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<PayloadBuffer> pending_;
  std::vector<PayloadBuffer> spare_;
  int made_ = 1;  // the reader's first buffer
  bool writing_ = false;
  bool posted_ = false;
  std::uint64_t written_ = 0;
  int error_ = 0;
};

// The state the pool's work owns: it may outlive the awaiting frame, which then only drops it.
class Pump {
 public:
  Pump(UniqueFd socket, UniqueFd file, std::optional<ChunkedFraming> framing)
      : socket_(std::move(socket)),
        file_(std::move(file)),
        framing_(std::move(framing)),
        capacity_(kPumpBuffer),
        buffer_(std::make_unique_for_overwrite<char[]>(capacity_)) {}

  bool ok() const { return socket_.get() >= 0 && file_.get() >= 0; }

  // Once no turn runs: the copies of the descriptors go before the writer finishes the file, so its close is the
  // file's last (the one that reports a deferred write failure), and none outlives the answer (the pool may drop its
  // share of this object only after the awaiting side has moved on).
  void close() {
    socket_.reset();
    file_.reset();
  }

  // Bytes the connection had already read, to be taken apart before any new ones (chunked only).
  void hold(const std::string& bytes) {
    reserve(bytes.size());
    std::memcpy(buffer_.get(), bytes.data(), bytes.size());
    end_ = bytes.size();
  }

  // Blocking: up to `left` bytes of a body of stated length: a piece read whole goes to the writer behind, the body's
  // last one is written here. A piece not yet whole when the turn ends (the socket empty for now) waits in the buffer
  // for the next turn.
  PumpTurn length_turn(std::uint64_t left) {
    PumpTurn turn;
    const auto until = std::chrono::steady_clock::now() + kPumpTurn;
    while (turn.taken < left && std::chrono::steady_clock::now() < until) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPumpPiece - end_, left - turn.taken));
      const ssize_t n = receive(want, turn);
      if (n <= 0) break;
      turn.taken += static_cast<std::uint64_t>(n);
      end_ += static_cast<std::size_t>(n);
      if (end_ < kPumpPiece && turn.taken < left) continue;
      payload_.assign(1, std::string_view(buffer_.get(), end_));
      begin_ = end_;
      if (turn.taken < left) {
        if (!hand_over()) break;
      } else {
        if (behind_ && !settled(turn)) break;
        if (!write_payload(turn)) break;
        begin_ = end_ = 0;
      }
    }
    // The turn's bytes are all in the file before it ends: its count and failure are the turn's.
    if (behind_) settled(turn);
    return turn;
  }

  // Blocking: a chunked body until its end, the turn's share, or a failure. The payload gathers in the buffer until
  // it holds a whole piece, which goes to the writer behind while the reading goes on in another, as with a body of
  // stated length. Writing whatever one read brought instead (the client's pace) had the reader wait for every write
  // queued before it, hundreds of times per GB, and the copies no longer overlapped. What the turn ends with is
  // written here, after what is queued.
  PumpTurn chunked_turn() {
    PumpTurn turn;
    chunked_reads(turn, std::chrono::steady_clock::now() + kPumpTurn);
    if (!payload_.empty()) {
      if (!behind_ || settled(turn)) write_payload(turn);
      payload_.clear();
    }
    // Every turn ends with the file having all it was given: its count and its failure are the turn's.
    if (behind_) settled(turn);
    return turn;
  }

 private:
  void chunked_reads(PumpTurn& turn, std::chrono::steady_clock::time_point until) {
    bool unread = end_ > begin_;
    for (;;) {
      if (unread) {
        const std::size_t before = payload_.size();
        auto used = framing_->take(std::string_view(buffer_.get() + begin_, end_ - begin_), payload_);
        if (!used) {
          // The payload before the failing framing is written, as a reader taking one read at a time would have.
          payload_.resize(before);
          turn.framing_error = std::move(used.error());
          return;
        }
        begin_ += *used;
        if (framing_->done()) {
          turn.finished = true;
          turn.after.assign(buffer_.get() + begin_, end_ - begin_);
          return;
        }
        if (!payload_.empty() && end_ >= kPumpPiece && !hand_over()) return;
      }
      if (std::chrono::steady_clock::now() >= until) return;
      // With no payload waiting in the buffer, what is left is a chunk's head or trailers not yet whole: moved to the
      // front, since the framing wants it again with what follows. Payload waiting stays where its views point.
      if (payload_.empty() && begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      const ssize_t n = receive(end_ < kPumpPiece ? kPumpPiece - end_ : capacity_ - end_, turn);
      if (n <= 0) return;
      turn.taken += static_cast<std::uint64_t>(n);
      end_ += static_cast<std::size_t>(n);
      turn.taken += gather();
      unread = true;
    }
  }

  // The buffer and its payload go to the writer behind; reading goes on in a buffer that comes back, with the bytes
  // not yet taken apart (a head not yet whole) at its front. False: an earlier write failed, and the turn ends.
  bool hand_over() {
    if (!behind_) behind_ = std::make_shared<WriteBehind>(file_.get());
    if (behind_->failed()) return false;
    // Kept aside: the buffer that comes back may be this one, written out already.
    carry_.assign(buffer_.get() + begin_, end_ - begin_);
    PayloadBuffer next = behind_->hand_over(PayloadBuffer{std::move(buffer_), capacity_, std::move(payload_)});
    buffer_ = std::move(next.buffer);
    capacity_ = next.capacity;
    payload_ = std::move(next.payload);
    std::memcpy(buffer_.get(), carry_.data(), carry_.size());
    begin_ = 0;
    end_ = carry_.size();
    return true;
  }

  // Waits until the writer behind has written all it was given; its count and failure go to the turn.
  bool settled(PumpTurn& turn) {
    const auto [written, error] = behind_->settle();
    turn.written += written;
    if (error != 0 && turn.write_error == 0) turn.write_error = error;
    return error == 0;
  }

  // Reads at most `want` bytes after `end_`. A result <= 0 ends the turn, with the reason recorded.
  ssize_t receive(std::size_t want, PumpTurn& turn) {
    if (pending_end_) {
      turn.ended = true;
      return 0;
    }
    if (pending_error_ != 0) {
      turn.read_error = pending_error_;
      return -1;
    }
    for (;;) {
      const ssize_t n = ::recv(socket_.get(), buffer_.get() + end_, want, MSG_DONTWAIT);
      if (n > 0) return n;
      if (n == 0) {
        turn.ended = true;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        turn.read_error = errno;
        return -1;
      }
      if (!linger(turn, want)) return -1;
    }
  }

  // More of what is waiting, up to a piece, without waiting for it: the framing is then taken apart and the payload
  // written in as few, as large, pieces as the client's pace allows. An end or a failure met here is kept for the next
  // read, so the bytes before it are taken apart first, as a reader of one piece at a time would.
  std::size_t gather() {
    std::size_t got = 0;
    while (end_ < kPumpPiece) {
      const ssize_t n = ::recv(socket_.get(), buffer_.get() + end_, kPumpPiece - end_, MSG_DONTWAIT);
      if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        got += static_cast<std::size_t>(n);
        continue;
      }
      if (n == 0) {
        pending_end_ = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        pending_error_ = errno;
      }
      break;
    }
    return got;
  }

  // A client that keeps sending has its next bytes here within moments: waiting for them on this thread costs less
  // than handing the wait to the event loop and the bytes back to the pool. Past that, the event loop waits, and the
  // thread is free (false: the turn ends drained). The wait asks to be woken only once a good share of what is wanted
  // has come (SO_RCVLOWAT, set back at once): a reader faster than its client was otherwise woken for every segment,
  // and those wake-ups fell on the client's sending thread. What came in the meantime, if less, is taken after it.
  bool linger(PumpTurn& turn, std::size_t want) {
    const int low = static_cast<int>(std::min(want, kLingerLow));
    if (low > 1) ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVLOWAT, &low, sizeof low);
    pollfd ready{.fd = socket_.get(), .events = POLLIN, .revents = 0};
    int got = ::poll(&ready, 1, kPumpLinger);
    if (low > 1) {
      // Back to the default before anything else: the event loop's wait for this socket must see every byte.
      const int one = 1;
      ::setsockopt(socket_.get(), SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
      if (got <= 0) got = ::poll(&ready, 1, 0);
    }
    if (got > 0) return true;
    turn.drained = true;
    return false;
  }

  bool write_payload(PumpTurn& turn) {
    turn.write_error = write_stretches(file_.get(), payload_, turn.written);
    return turn.write_error == 0;
  }

  void reserve(std::size_t size) {
    if (size <= capacity_) return;
    auto bigger = std::make_unique_for_overwrite<char[]>(size);
    std::memcpy(bigger.get(), buffer_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_ = std::move(bigger);
    capacity_ = size;
  }

  UniqueFd socket_;
  UniqueFd file_;
  std::optional<ChunkedFraming> framing_;
  std::size_t capacity_;
  std::unique_ptr<char[]> buffer_;
  std::size_t begin_ = 0;     // chunked: [begin_, end_) is read and not yet taken apart; stated length: [0, end_) is
  std::size_t end_ = 0;       // read and not yet written
  bool pending_end_ = false;  // the client's end, met while gathering, for the next read to report
  int pending_error_ = 0;     // likewise a read's failure
  std::vector<std::string_view> payload_;
  std::shared_ptr<WriteBehind> behind_;  // made at the first buffer read whole
  std::string carry_;
};

}  // namespace

bool can_pump(RequestBody& body, const ByteWriter& writer) {
  return body.raw() != nullptr && writer.descriptor() >= 0;
}

asio::awaitable<Result<std::uint64_t>> pump_body(std::shared_ptr<RequestBody> body, ByteWriter& writer) {
  RawRequestBody& raw = *body->raw();
  const bool chunked = raw.chunked();
  auto held = co_await raw.start();
  if (!held) co_return std::unexpected(std::move(held.error()));
  std::uint64_t total = 0;
  // Copies of the descriptors, owned by the pool's work.
  std::optional<ChunkedFraming> framing;
  if (chunked) framing.emplace(raw.version());
  auto pump = std::make_shared<Pump>(UniqueFd(::fcntl(raw.descriptor(), F_DUPFD_CLOEXEC, 0)),
                                     UniqueFd(::fcntl(writer.descriptor(), F_DUPFD_CLOEXEC, 0)), std::move(framing));
  if (!pump->ok()) co_return std::unexpected(IoError::from_errno(errno));
  if (chunked) {
    pump->hold(*held);
  } else if (!held->empty()) {
    total = held->size();
    auto written = co_await writer.write(std::move(*held));
    if (!written) co_return std::unexpected(std::move(written.error()));
  }
  for (;;) {
    if (!chunked && raw.remaining() == 0) break;
    auto work = [pump, chunked, left = raw.remaining()] {
      return chunked ? pump->chunked_turn() : pump->length_turn(left);
    };
    PumpTurn turn = co_await run_blocking(blocking_pool(), std::move(work));
    raw.took(turn.taken);
    total += turn.written;
    std::optional<IoError> failed;
    if (turn.write_error != 0) {
      failed = IoError::from_errno(turn.write_error);
    } else if (turn.framing_error) {
      failed = std::move(*turn.framing_error);
    } else if (turn.finished) {
      raw.ended(std::move(turn.after));
      break;
    } else if (turn.read_error != 0) {
      failed = raw.failure(turn.read_error);
    } else if (turn.ended) {
      failed = raw.failure(0);
    }
    if (failed) {
      pump->close();
      co_return std::unexpected(std::move(*failed));
    }
    if (turn.drained) {
      auto ready = co_await raw.readable();
      if (!ready) {
        pump->close();
        co_return std::unexpected(std::move(ready.error()));
      }
    }
  }
  pump->close();
  auto closed = co_await writer.shutdown();
  if (!closed) co_return std::unexpected(std::move(closed.error()));
  co_return total;
}

}  // namespace corvane
