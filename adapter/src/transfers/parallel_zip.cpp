#include "transfers/parallel_zip.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include "transfers/mapped_buffer.hpp"
#include "transfers/zip_writer.hpp"

namespace corvane {

namespace {

// The same level and raw format as ZipStreamWriter's own compressor.
constexpr int kParallelLevel = 6;
constexpr std::size_t kDictionary = 32 * 1024;  // deflate's window: all a block can refer back to
// A job of many empty or tiny files is handed over after this many steps even when it holds little input, so that
// the names waiting in it stay few.
constexpr std::size_t kMaxOpsPerJob = 1024;

// One compressor per thread, reset for every piece: setting one up costs more than deflating a small file.
struct ThreadDeflater {
  z_stream zs{};
  bool ready = false;
  ~ThreadDeflater() {
    if (ready) deflateEnd(&zs);
  }
  z_stream& fresh() {
    if (!ready) {
      const int ret = deflateInit2(&zs, kParallelLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
      if (ret == Z_MEM_ERROR) throw std::bad_alloc();
      if (ret != Z_OK) throw std::runtime_error("ParallelZip: deflateInit2 failed");
      ready = true;
    } else if (deflateReset(&zs) != Z_OK) {
      throw std::runtime_error("ParallelZip: deflateReset failed");
    }
    return zs;
  }
};

// `input` deflated as a raw stream primed with `dictionary`, ended so that it joins the entry's next piece
// (Z_SYNC_FLUSH) or ends the entry's stream (Z_FINISH), appended to `out`. Returns how many bytes it appended.
std::size_t deflate_piece(std::string_view dictionary, std::string_view input, bool final, MappedBuffer& out) {
  thread_local ThreadDeflater deflater;
  z_stream& zs = deflater.fresh();
  if (!dictionary.empty() &&
      deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                           static_cast<uInt>(dictionary.size())) != Z_OK)
    throw std::runtime_error("ParallelZip: deflateSetDictionary failed");
  // Room for the worst case and the flush marker, so one call almost always does it; the room left unwritten
  // never becomes resident.
  std::size_t room = deflateBound(&zs, static_cast<uLong>(input.size())) + 64;
  std::size_t produced = 0;
  // deflate does not write through next_in; zlib's type merely predates const.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  zs.avail_in = static_cast<uInt>(input.size());
  const int flush = final ? Z_FINISH : Z_SYNC_FLUSH;
  for (;;) {
    if (produced == room) room *= 2;
    // The buffer may move as it grows: its address is taken afresh on every turn.
    char* base = out.extend(room);
    zs.next_out = reinterpret_cast<Bytef*>(base + produced);
    zs.avail_out = static_cast<uInt>(room - produced);
    const int ret = deflate(&zs, flush);
    produced = room - zs.avail_out;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) throw std::runtime_error("ParallelZip: deflate failed");
    // A sync flush is complete once deflate returns with output room to spare and no input left.
    if (!final && zs.avail_in == 0 && zs.avail_out != 0) break;
  }
  out.commit(produced);
  return produced;
}

// The mappings of jobs that are over, for the next jobs to fill. Without it every job mapped, faulted in and unmapped
// its own; an unmap interrupts every core the process runs on to flush its TLB, and under a hypervisor that and the
// page faults took more time than the deflate itself. At most `keep` are kept, so the archive's memory stays bounded
// by its window; close() gives back all of them, and any returned after it.
class BufferPool {
 public:
  explicit BufferPool(std::size_t keep) : keep_(keep) {}

  MappedBuffer take() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    MappedBuffer b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

  // A buffer not kept is unmapped when this returns, outside the lock.
  void give(MappedBuffer b) {
    if (b.capacity() == 0) return;
    b.clear();
    std::lock_guard lock(mutex_);
    if (!closed_ && spare_.size() < keep_) spare_.push_back(std::move(b));
  }

  void close() {
    std::vector<MappedBuffer> gone;
    std::lock_guard lock(mutex_);
    closed_ = true;
    gone.swap(spare_);
  }

  std::size_t spare() const {
    std::lock_guard lock(mutex_);
    return spare_.size();
  }

 private:
  const std::size_t keep_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::vector<MappedBuffer> spare_;
};

}  // namespace

struct ParallelZip::Shared {
  Post post;
  std::function<void()> ready;
  std::atomic<bool> cancelled{false};
  std::atomic<std::size_t> jobs_alive{0};
  std::atomic<std::size_t> bytes_held{0};
  BufferPool buffers;

  explicit Shared(std::size_t keep) : buffers(keep) {}

  std::mutex mutex;
  std::deque<std::shared_ptr<Batch>> queue;  // submitted and not yet taken, in archive order
};

// What the producer asked for, in order; the consumer replays it into the ZipStreamWriter.
struct ParallelZipOp {
  enum class Kind { Begin, Data, End, Finish };
  Kind kind = Kind::Data;
  std::string name;  // Begin
  // Data: where the batch's input holds the entry's 32 KiB before this piece and the piece itself, and where its
  // output holds the piece deflated, once done.
  std::size_t dictionary_at = 0, dictionary_size = 0;
  std::size_t input_at = 0, input_size = 0;
  std::size_t deflated_at = 0, deflated_size = 0;
  bool final = false;  // Data: ends the entry's deflate stream
  std::uint32_t crc = 0;
  std::uint64_t size = 0;
};

struct ParallelZip::Batch {
  std::shared_ptr<Shared> shared;
  std::vector<ParallelZipOp> ops;
  // The pieces' bytes, one mapping for all ops of a job rather than one allocation each: a job is made on one
  // thread, deflated on another and dropped on a third, so it is kept out of every thread's heap.
  MappedBuffer bytes;     // dictionaries and input, released once deflated
  MappedBuffer deflated;  // once done
  std::size_t input = 0;
  std::size_t held = 0;  // what bytes_held counts for this batch
  bool done = false;     // under Shared::mutex

  explicit Batch(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch() {
    shared->bytes_held -= held;
    shared->buffers.give(std::move(bytes));
    shared->buffers.give(std::move(deflated));
  }

  void hold(std::size_t n) {
    held += n;
    shared->bytes_held += n;
  }

  // On a job's thread. Stops between pieces once the archive is cancelled.
  void run() {
    // About what the input deflates to at worst, so the output is rarely moved while it grows.
    deflated = shared->buffers.take();
    deflated.reserve(bytes.size() + bytes.size() / 16 + 64 * ops.size() + 4096);
    for (auto& op : ops) {
      if (shared->cancelled) return;
      if (op.kind != ParallelZipOp::Kind::Data) continue;
      const std::string_view input = bytes.view(op.input_at, op.input_size);
      op.size = input.size();
      op.crc = static_cast<std::uint32_t>(
          crc32(0L, reinterpret_cast<const Bytef*>(input.data()), static_cast<uInt>(input.size())));
      op.deflated_at = deflated.size();
      op.deflated_size = deflate_piece(bytes.view(op.dictionary_at, op.dictionary_size), input, op.final, deflated);
    }
    shared->buffers.give(std::move(bytes));
    const std::size_t now = deflated.size();
    // From here on the batch holds its output instead of its input.
    shared->bytes_held -= held;
    held = now;
    shared->bytes_held += held;
  }
};

struct ParallelZip::Producer {
  Limits limits;
  std::shared_ptr<Batch> gathering;
  bool in_entry = false;
  bool final_written = false;  // the open entry's deflate stream is already ended
  std::string tail;            // the open entry's last kDictionary bytes so far
};

struct ParallelZip::Consumer {
  ZipStreamWriter zip;
  bool finished = false;
};

ParallelZip::ParallelZip(Post post, std::function<void()> ready, Limits limits)
    // Each job holds at most two mappings (input, output), the one being gathered too; a little over that is kept
    // for the jobs in flight while the consumer frees others.
    : shared_(std::make_shared<Shared>(2 * (std::max<std::size_t>(limits.window, 1) + 1) + 2)),
      producer_(std::make_unique<Producer>()),
      consumer_(std::make_unique<Consumer>()) {
  shared_->post = std::move(post);
  shared_->ready = std::move(ready);
  if (limits.block == 0) limits.block = 1;
  if (limits.window == 0) limits.window = 1;
  producer_->limits = limits;
}

ParallelZip::~ParallelZip() {
  cancel();
}

bool ParallelZip::has_room() const {
  if (shared_->cancelled) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.size() < producer_->limits.window;
}

void ParallelZip::begin_entry(std::string name) {
  if (producer_->in_entry) throw std::logic_error("ParallelZip: begin_entry while an entry is open");
  // Refused here, on the producer's side, as ZipStreamWriter would refuse it: later it could only fail the archive.
  if (name.size() > 0xFFFF) throw std::length_error("zip entry name is longer than 65535 bytes");
  if (shared_->cancelled) return;
  producer_->in_entry = true;
  producer_->final_written = false;
  producer_->tail.clear();
  if (!producer_->gathering) producer_->gathering = std::make_shared<Batch>(shared_);
  ParallelZipOp op;
  op.kind = ParallelZipOp::Kind::Begin;
  op.name = std::move(name);
  producer_->gathering->hold(op.name.size());
  producer_->gathering->ops.push_back(std::move(op));
}

void ParallelZip::write(std::string_view data, bool last) {
  Producer& p = *producer_;
  if (!p.in_entry) throw std::logic_error("ParallelZip: write without an open entry");
  if (p.final_written) {
    if (data.empty()) return;
    throw std::logic_error("ParallelZip: write after the entry's last data");
  }
  if (shared_->cancelled) return;
  // An empty piece is added only to end the stream.
  if (data.empty() && !last) return;
  do {
    const std::size_t n = std::min(data.size(), p.limits.block);
    if (!p.gathering) p.gathering = std::make_shared<Batch>(shared_);
    ParallelZipOp op;
    op.kind = ParallelZipOp::Kind::Data;
    MappedBuffer& bytes = p.gathering->bytes;
    // Most jobs fit in their first mapping.
    if (bytes.capacity() == 0) {
      bytes = shared_->buffers.take();
      bytes.reserve(p.limits.block + kDictionary);
    }
    op.dictionary_at = bytes.size();
    op.dictionary_size = p.tail.size();
    bytes.append(p.tail);
    op.input_at = bytes.size();
    op.input_size = n;
    bytes.append(data.substr(0, n));
    op.final = last && n == data.size();
    if (n >= kDictionary) {
      p.tail.assign(data.substr(n - kDictionary, kDictionary));
    } else {
      p.tail.append(data.substr(0, n));
      if (p.tail.size() > kDictionary) p.tail.erase(0, p.tail.size() - kDictionary);
    }
    p.final_written = op.final;
    p.gathering->input += n;
    p.gathering->hold(op.input_size + op.dictionary_size);
    p.gathering->ops.push_back(std::move(op));
    data.remove_prefix(n);
    if (p.gathering->input >= p.limits.block || p.gathering->ops.size() >= kMaxOpsPerJob) submit();
  } while (!data.empty());
}

void ParallelZip::end_entry() {
  Producer& p = *producer_;
  if (!p.in_entry) throw std::logic_error("ParallelZip: end_entry without an open entry");
  if (!shared_->cancelled) {
    if (!p.final_written) write({}, true);
    if (!p.gathering) p.gathering = std::make_shared<Batch>(shared_);
    ParallelZipOp op;
    op.kind = ParallelZipOp::Kind::End;
    p.gathering->ops.push_back(std::move(op));
    if (p.gathering->ops.size() >= kMaxOpsPerJob) submit();
  }
  p.in_entry = false;
  p.final_written = false;
  std::string().swap(p.tail);
}

void ParallelZip::finish() {
  if (shared_->cancelled) return;
  if (!producer_->gathering) producer_->gathering = std::make_shared<Batch>(shared_);
  ParallelZipOp op;
  op.kind = ParallelZipOp::Kind::Finish;
  producer_->gathering->ops.push_back(std::move(op));
  submit();
}

void ParallelZip::flush() {
  if (producer_->gathering) submit();
}

void ParallelZip::submit() {
  auto batch = std::move(producer_->gathering);
  producer_->gathering.reset();
  if (!batch) return;
  {
    // Checked under the lock: a cancel from the consumer's thread either sees this batch in the queue and drops it,
    // or comes first and the batch is never queued.
    std::lock_guard lock(shared_->mutex);
    if (shared_->cancelled) return;
    shared_->queue.push_back(batch);
  }
  // Counts the job until it has run or been thrown away unrun, whichever happens to it.
  struct Ticket {
    std::shared_ptr<Shared> shared;
    explicit Ticket(std::shared_ptr<Shared> s) : shared(std::move(s)) { ++shared->jobs_alive; }
    Ticket(Ticket&& other) noexcept : shared(std::move(other.shared)) {}
    Ticket(const Ticket&) = delete;
    ~Ticket() {
      if (shared) --shared->jobs_alive;
    }
  };
  auto job = [batch = std::move(batch), ticket = Ticket(shared_)]() mutable {
    std::shared_ptr<Shared> shared = batch->shared;
    bool failed = false;
    try {
      batch->run();
    } catch (...) {
      // Nothing to hand the failure to on this thread: the archive is given up, as when the client goes away, and
      // the consumer finds it cancelled.
      failed = !shared->cancelled.exchange(true);
    }
    {
      std::lock_guard lock(shared->mutex);
      batch->done = true;
    }
    batch.reset();
    Ticket spent = std::move(ticket);
    (void)spent;
    if (failed || !shared->cancelled) shared->ready();
  };
  shared_->post(std::move(job));
}

std::string ParallelZip::take(std::size_t max) {
  std::vector<std::shared_ptr<Batch>> done;
  {
    std::lock_guard lock(shared_->mutex);
    std::size_t size = 0;
    while (!shared_->queue.empty() && shared_->queue.front()->done && (done.empty() || size < max)) {
      size += shared_->queue.front()->held;
      done.push_back(std::move(shared_->queue.front()));
      shared_->queue.pop_front();
    }
  }
  std::string out;
  if (shared_->cancelled) return out;
  ZipStreamWriter& zip = consumer_->zip;
  for (auto& batch : done) {
    for (auto& op : batch->ops) {
      switch (op.kind) {
        case ParallelZipOp::Kind::Begin:
          zip.begin_entry(op.name, out);
          break;
        case ParallelZipOp::Kind::Data:
          zip.write_deflated(batch->deflated.view(op.deflated_at, op.deflated_size), op.crc, op.size, out);
          break;
        case ParallelZipOp::Kind::End:
          zip.end_entry(out);
          break;
        case ParallelZipOp::Kind::Finish:
          zip.finish(out);
          consumer_->finished = true;
          break;
      }
    }
    batch.reset();
  }
  return out;
}

bool ParallelZip::idle() const {
  if (producer_->gathering) return false;
  std::lock_guard lock(shared_->mutex);
  return shared_->queue.empty();
}

bool ParallelZip::finished() const {
  return consumer_->finished;
}

void ParallelZip::cancel() {
  std::deque<std::shared_ptr<Batch>> dropped;
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->cancelled.exchange(true)) return;
    dropped.swap(shared_->queue);
  }
  dropped.clear();
  shared_->buffers.close();
  // A consumer asleep until the next job is done would otherwise wait for jobs that no longer come.
  if (shared_->ready) shared_->ready();
}

bool ParallelZip::cancelled() const {
  return shared_->cancelled;
}

std::size_t ParallelZip::jobs_alive() const {
  return shared_->jobs_alive;
}

std::size_t ParallelZip::buffers_kept() const {
  return shared_->buffers.spare();
}

std::size_t ParallelZip::bytes_held() const {
  return shared_->bytes_held;
}

}  // namespace corvane
