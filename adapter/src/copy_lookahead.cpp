#include "copy_lookahead.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <utility>

#include "provider/local.hpp"
#include "runtime.hpp"

namespace corvane {

namespace {

// How long a helper that got a window ahead waits for the copy to move on before it gives its thread back.
constexpr long kParkNanoseconds = 2'000'000;

// Sleeps while `word` still holds `seen`, at most `nanoseconds`; a change or a wake ends it early.
void wait_for_change(std::atomic<std::uint32_t>& word, std::uint32_t seen, long nanoseconds) {
  timespec timeout{0, nanoseconds};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}

void wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

CopyLookahead::CopyLookahead(std::vector<File> files)
    : files_(std::move(files)), slots_(std::make_unique<Slot[]>(files_.size())) {}

CopyLookahead::~CopyLookahead() {
  // No helper runs any more (each holds an owner); only files within a window of the copying job's position can
  // hold ends.
  const std::size_t from = position_.load();
  const std::size_t to = std::min(files_.size(), from + kWindow + 1);
  for (std::size_t i = from; i < to; ++i)
    if (slots_[i].state.load() == ready) discard(i);
}

std::optional<CopyLookahead::Ends> CopyLookahead::take(std::size_t index) {
  if (index >= files_.size()) return std::nullopt;
  position_.store(index + 1);
  moves_.fetch_add(1);
  if (parked_.load()) wake(moves_);
  Slot& slot = slots_[index];
  std::optional<Ends> ends;
  for (;;) {
    int state = idle;
    if (slot.state.compare_exchange_strong(state, taken)) break;  // not prepared: the caller opens it
    if (state == preparing) {
      slot.state.wait(preparing);
      continue;
    }
    if (state == ready && slot.state.compare_exchange_strong(state, taken)) ends = slot.ends;
    break;
  }
  const bool short_ahead = scanned_.load() < std::min(files_.size(), index + 1 + kWindow / 2);
  if (short_ahead && !stopped_.load()) start_helper();
  return ends;
}

void CopyLookahead::stop() {
  stopped_.store(true);
  moves_.fetch_add(1);
  if (parked_.load()) wake(moves_);
  // A helper claims a file only below position + window, and the position no longer moves.
  const std::size_t from = position_.load();
  const std::size_t to = std::min(files_.size(), from + kWindow + 1);
  for (std::size_t i = from; i < to; ++i) {
    Slot& slot = slots_[i];
    for (;;) {
      int state = idle;
      if (slot.state.compare_exchange_strong(state, taken)) break;
      if (state == preparing) {
        // A helper is opening it right now: a few system calls.
        slot.state.wait(preparing);
        continue;
      }
      if (state == ready && slot.state.compare_exchange_strong(state, taken)) discard(i);
      break;
    }
  }
}

void CopyLookahead::start_helper() {
  bool expected = false;
  if (!helping_.compare_exchange_strong(expected, true)) return;
  boost::asio::post(blocking_pool(), [self = shared_from_this()] { self->help(); });
}

void CopyLookahead::help() {
  for (;;) {
    if (stopped_.load()) break;
    const std::uint32_t seen = moves_.load();
    const std::size_t position = position_.load();
    const std::size_t i = std::max(scanned_.load(), position);
    if (i >= files_.size()) break;
    if (i >= position + kWindow) {
      // A window ahead: wait a little for the copy to take a file rather than end and be posted again, which
      // costs a thread wake-up that may take longer than the copy of a few files.
      parked_.store(true);
      if (moves_.load() == seen) wait_for_change(moves_, seen, kParkNanoseconds);
      parked_.store(false);
      if (position_.load() == position) break;
      continue;
    }
    scanned_.store(i + 1);
    if (files_[i].from.empty()) continue;
    Slot& slot = slots_[i];
    int state = idle;
    if (!slot.state.compare_exchange_strong(state, preparing)) continue;
    slot.state.store(prepare(i) ? ready : idle);
    slot.state.notify_all();
  }
  helping_.store(false);
}

bool CopyLookahead::prepare(std::size_t index) {
  auto out = local_fs::create_regular_for_write(files_[index].to);
  if (!out) return false;
  slots_[index].ends = Ends{-1, *out};
  return true;
}

void CopyLookahead::discard(std::size_t index) {
  Ends& ends = slots_[index].ends;
  if (ends.in >= 0) ::close(std::exchange(ends.in, -1));
  ::close(std::exchange(ends.out, -1));
  ::unlink(files_[index].to.c_str());
}

}  // namespace corvane
