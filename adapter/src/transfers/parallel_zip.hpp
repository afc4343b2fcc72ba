#pragma once
// A streaming ZIP whose entries are deflated on several threads at once and still written in the order given, with
// the records of ZipStreamWriter (which assembles the archive, see zip_writer.hpp) and the same deflate level.
//
// How the work is cut: the producer's data is gathered into jobs of about `block` bytes of input. A job holds the
// whole of several small files, or one block of a large one. A block of a large file is its own raw deflate stream
// (a fresh compressor primed with the 32 KiB before it as dictionary, so little ratio is lost): every block but the
// entry's last ends with Z_SYNC_FLUSH (byte-aligned, no final-block bit) and the last with Z_FINISH, so the blocks
// laid end to end are one valid deflate stream. Each block's CRC-32 is joined to the entry's with crc32_combine.
// Only the compressed bytes differ from a single-threaded writer; names, order, contents, CRCs, sizes and every
// header's meaning stay the same.
//
// Memory: at most `window` jobs are between the producer and the consumer (queued, running, or done and not yet
// taken), each with at most about `block` bytes of input and what deflate made of it. The producer asks has_room()
// before it adds more; one write() larger than a block may overshoot by the blocks it is cut into. A job's bytes are
// in pages mapped for the archive alone (see mapped_buffer.hpp), reused by the jobs after it and given back to the
// system when the archive ends, so a burst of archives leaves nothing behind in the threads' heaps.
//
// Threads: producer calls come from one thread at a time, consumer calls (take, idle, finished) from one thread at a
// time, possibly another; jobs run wherever `post` sends them, in any order and at once. `ready` is called from a
// job's thread (no lock held) whenever a job is done, and once by cancel(), so a consumer may sleep until then.
//
// Cancellation (the client went away): cancel() drops every job not yet taken; a job already running stops before
// its next piece and a queued one does nothing when it runs, so no deflate work and no buffer outlives it for long.
// cancel() may come from any thread; the destructor cancels. A job that fails (out of memory) cancels the archive
// too, and the consumer learns it from cancelled().

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane {

class ParallelZip {
 public:
  using Job = std::move_only_function<void()>;
  using Post = std::function<void(Job)>;

  struct Limits {
    std::size_t block = 256 * 1024;  // input bytes per job
    std::size_t window = 8;          // jobs between producer and consumer
  };

  ParallelZip(Post post, std::function<void()> ready, Limits limits);
  ParallelZip(const ParallelZip&) = delete;
  ParallelZip& operator=(const ParallelZip&) = delete;
  ~ParallelZip();

  // ---- producer ----
  // False while the window is full, and for good once cancelled.
  bool has_room() const;
  // Throws std::length_error, before anything is added, for a name a header cannot hold (over 65,535 bytes).
  void begin_entry(std::string name);
  // `last`: no data follows for this entry, so its last block can end the deflate stream itself (otherwise
  // end_entry() adds the two-byte empty final block).
  void write(std::string_view data, bool last = false);
  void end_entry();
  // The central directory and end records, after everything before them.
  void finish();
  // Hands the job being gathered to the threads now instead of waiting for a full block.
  void flush();

  // ---- consumer ----
  // The archive's next bytes: what is done at the front, in order, a job at a time until about `max` bytes (at
  // least one job's worth); empty when nothing is.
  std::string take(std::size_t max = SIZE_MAX);
  // Nothing given to the producer calls is left untaken (a job still being gathered counts as not taken).
  bool idle() const;
  // finish() has been taken.
  bool finished() const;

  void cancel();
  bool cancelled() const;

  // Jobs posted that have neither run to their end nor been destroyed unrun.
  std::size_t jobs_alive() const;
  // Input and output bytes held by jobs that still exist, wherever they are.
  std::size_t bytes_held() const;
  // Buffers of jobs that are over, kept for the next jobs (about two per job of the window at most; none once
  // cancelled or destroyed).
  std::size_t buffers_kept() const;

 private:
  struct Shared;
  struct Batch;
  struct Producer;
  struct Consumer;
  void submit();
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Producer> producer_;
  std::unique_ptr<Consumer> consumer_;
};

}  // namespace corvane
