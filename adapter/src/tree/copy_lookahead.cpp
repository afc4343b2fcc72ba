#include "tree/copy_lookahead.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <utility>

#include "volumes/local/local_provider.hpp"
#include "async/runtime.hpp"

namespace corvane {

namespace {

// How long a helper that got a window ahead waits for the copy to move on before it gives its thread back.
constexpr long kParkNanoseconds = 2'000'000;

// Sleeps while `word` still holds `seen`, at most `nanoseconds`; a change or a wake ends it early.
void wait_for_change(std::atomic<std::uint32_t>& word, std::uint32_t seen, long nanoseconds) {
  timespec timeout{0, nanoseconds};
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
              std::atomic<std::uint32_t>::is_always_lock_free);

void wake(std::atomic<std::uint32_t>& word) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 2, nullptr, nullptr, 0);
}

}  // namespace

CopyLookahead::CopyLookahead(std::vector<File> files, std::size_t first, std::shared_ptr<const UniqueFd> folder,
                             bool folder_is_new)
    : files_(std::move(files)),
      first_(first),
      folder_(std::move(folder)),
      folder_is_new_(folder_is_new),
      slots_(std::make_unique<Slot[]>(files_.size())) {}

CopyLookahead::~CopyLookahead() {
  // No helper runs any more (each holds an owner); only files within a window of the copying job's position can
  // hold ends.
  const std::size_t from = position_.load();
  const std::size_t to = std::min(files_.size(), from + kWindow + 1);
  for (std::size_t i = from; i < to; ++i)
    for (End end : {destination, source})
      if (slots_[i].state[end].load() == ready) discard(i, end);
}

void CopyLookahead::start() {
  start_helper(destination);
  start_helper(source);
}

bool CopyLookahead::claim(std::size_t index, End end) {
  std::atomic<int>& state = slots_[index].state[end];
  for (;;) {
    int seen = idle;
    if (state.compare_exchange_strong(seen, taken)) return false;
    if (seen == preparing) {
      // Its helper is opening it right now: a few system calls.
      state.wait(preparing);
      continue;
    }
    return seen == ready && state.compare_exchange_strong(seen, taken);
  }
}

CopyLookahead::Ends CopyLookahead::take(std::size_t entry) {
  if (entry < first_ || entry - first_ >= files_.size()) return {};
  const std::size_t index = entry - first_;
  position_.store(index + 1);
  moved();
  Ends ends;
  if (claim(index, destination)) ends.out = std::move(slots_[index].out);
  if (claim(index, source)) ends.in = std::move(slots_[index].in);
  if (!stopped_.load())
    for (End end : {destination, source})
      if (helpers_[end].scanned.load() < std::min(files_.size(), index + 1 + kWindow / 2)) start_helper(end);
  return ends;
}

void CopyLookahead::stop() {
  stopped_.store(true);
  moved();
  // A helper claims a file only below position + window, and the position no longer moves.
  const std::size_t from = position_.load();
  const std::size_t to = std::min(files_.size(), from + kWindow + 1);
  for (std::size_t i = from; i < to; ++i)
    for (End end : {destination, source})
      if (claim(i, end)) discard(i, end);
}

// After the position or the stop changed: a parked helper looks again. A helper marks itself parked before it
// compares `moves_`, and this bumps `moves_` before it looks for one, so either the helper sees the change or
// this sees the helper.
void CopyLookahead::moved() {
  moves_.fetch_add(1);
  if (helpers_[destination].parked.load() || helpers_[source].parked.load()) wake(moves_);
}

void CopyLookahead::start_helper(End end) {
  bool expected = false;
  if (!helpers_[end].running.compare_exchange_strong(expected, true)) return;
  boost::asio::post(blocking_pool(), [self = shared_from_this(), end] { self->help(end); });
}

void CopyLookahead::help(End end) {
  Helper& helper = helpers_[end];
  for (;;) {
    if (stopped_.load()) break;
    const std::uint32_t seen = moves_.load();
    const std::size_t position = position_.load();
    const std::size_t i = std::max(helper.scanned.load(), position);
    if (i >= files_.size()) break;
    if (i >= position + kWindow) {
      // A window ahead: wait a little for the copy to take a file rather than end and be posted again, which
      // costs a thread wake-up that may take longer than the copy of a few files.
      helper.parked.store(true);
      if (moves_.load() == seen) wait_for_change(moves_, seen, kParkNanoseconds);
      helper.parked.store(false);
      if (position_.load() == position) break;
      continue;
    }
    helper.scanned.store(i + 1);
    if (files_[i].from.empty()) continue;
    std::atomic<int>& state = slots_[i].state[end];
    int expected = idle;
    if (!state.compare_exchange_strong(expected, preparing)) continue;
    const bool opened = open_end(end, i);
    state.store(opened ? ready : idle);
    state.notify_all();
  }
  helper.running.store(false);
}

bool CopyLookahead::open_end(End end, std::size_t index) {
  const File& file = files_[index];
  if (end == destination) {
    auto out = file_replace::FileReplacement::create_in(folder_, file.to, folder_is_new_);
    if (!out) return false;
    slots_[index].out = std::move(*out);
    return true;
  }
  auto in = local_fs::open_regular_for_read(file.from);
  if (!in) return false;
  slots_[index].in = std::move(*in);
  return true;
}

void CopyLookahead::discard(std::size_t index, End end) {
  if (end == destination)
    slots_[index].out.abandon();
  else
    slots_[index].in.reset();
}

}  // namespace corvane
