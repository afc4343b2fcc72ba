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
#include "tree/hole_copy.hpp"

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

void CopyLookahead::copy_content(std::uint64_t step, std::optional<CancelToken> cancel) {
  copy_content_ = step > 0;
  step_ = step;
  cancel_ = std::move(cancel);
}

void CopyLookahead::start() {
  start_helper(destination);
  start_helper(source);
  if (copy_content_) start_helper(kContent);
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
  // The content first: while the content helper copies, it uses both ends.
  if (copy_content_) ends.content = claim_content(index);
  if (claim(index, destination)) ends.out = std::move(slots_[index].out);
  if (claim(index, source)) ends.in = std::move(slots_[index].in);
  if (ends.content == Ends::Content::failed) ends.error = std::move(slots_[index].error);
  if (!stopped_.load())
    for (int helper = 0; helper < (copy_content_ ? 3 : 2); ++helper)
      if (helpers_[helper].scanned.load() < std::min(files_.size(), index + 1 + kWindow / 2)) start_helper(helper);
  return ends;
}

CopyLookahead::Ends::Content CopyLookahead::claim_content(std::size_t index) {
  Slot& slot = slots_[index];
  int seen = untouched;
  if (slot.content.compare_exchange_strong(seen, claimed)) return Ends::Content::none;
  if (seen == copying) {
    // At most one step away.
    slot.give_back.store(true);
    while ((seen = slot.content.load()) == copying) slot.content.wait(copying);
  }
  slot.content.store(claimed);
  switch (seen) {
    case complete:
      return Ends::Content::complete;
    case failed:
      return Ends::Content::failed;
    case handed_back:
      return Ends::Content::partial;
    default:
      return Ends::Content::none;
  }
}

void CopyLookahead::stop() {
  stopped_.store(true);
  moved();
  // A helper claims a file only below position + window, and the position no longer moves.
  const std::size_t from = position_.load();
  const std::size_t to = std::min(files_.size(), from + kWindow + 1);
  for (std::size_t i = from; i < to; ++i) {
    // A file being copied is given back after the current step, once the helper sees the stop.
    if (copy_content_) claim_content(i);
    for (End end : {destination, source})
      if (claim(i, end)) discard(i, end);
  }
}

// After the position or the stop changed: a parked helper looks again. A helper marks itself parked before it
// compares `moves_`, and this bumps `moves_` before it looks for one, so either the helper sees the change or
// this sees the helper.
void CopyLookahead::moved() {
  moves_.fetch_add(1);
  if (helpers_[destination].parked.load() || helpers_[source].parked.load() || helpers_[kContent].parked.load())
    wake(moves_);
}

void CopyLookahead::start_helper(int helper) {
  bool expected = false;
  if (!helpers_[helper].running.compare_exchange_strong(expected, true)) return;
  if (helper == kContent)
    boost::asio::post(blocking_pool(), [self = shared_from_this()] { self->help_content(); });
  else
    boost::asio::post(blocking_pool(), [self = shared_from_this(), end = End(helper)] { self->help(end); });
}

bool CopyLookahead::should_halt(const Slot& slot) const {
  return stopped_.load() || slot.give_back.load() || (cancel_ && cancel_->is_cancelled());
}

void CopyLookahead::help_content() {
  Helper& helper = helpers_[kContent];
  // How long it waits in all for ends that are still being opened before it gives its thread back.
  long waited = 0;
  for (;;) {
    if (stopped_.load() || (cancel_ && cancel_->is_cancelled())) break;
    const std::uint32_t seen = moves_.load();
    const std::size_t position = position_.load();
    const std::size_t i = std::max(helper.scanned.load(), position);
    if (i >= files_.size()) break;
    if (i >= position + kWindow) {
      helper.parked.store(true);
      if (moves_.load() == seen) wait_for_change(moves_, seen, kParkNanoseconds);
      helper.parked.store(false);
      if (position_.load() == position) break;
      continue;
    }
    if (files_[i].from.empty()) {
      helper.scanned.store(i + 1);
      continue;
    }
    Slot& slot = slots_[i];
    bool later = false, never = false;
    for (End end : {destination, source}) {
      const int state = slot.state[end].load();
      if (state == ready) continue;
      if (state == preparing || (state == idle && helpers_[end].scanned.load() <= i))
        later = true;
      else
        never = true;  // left to the copying job (or taken by it already)
    }
    if (never) {
      helper.scanned.store(i + 1);
      continue;
    }
    if (later) {
      if (waited >= kParkNanoseconds) break;
      constexpr long kLook = 50'000;
      wait_for_change(moves_, seen, kLook);
      waited += kLook;
      continue;
    }
    waited = 0;
    helper.scanned.store(i + 1);
    int expected = untouched;
    if (!slot.content.compare_exchange_strong(expected, copying)) continue;
    copy_one(i);
  }
  helper.running.store(false);
}

void CopyLookahead::copy_one(std::size_t index) {
  Slot& slot = slots_[index];
  int outcome = complete;
  for (;;) {
    if (should_halt(slot)) {
      outcome = handed_back;
      break;
    }
    auto copied = copy_range_keeping_holes(slot.in.get(), slot.out.fd(), step_);
    if (!copied) {
      slot.error = std::move(copied.error());
      outcome = failed;
      break;
    }
    copied_.fetch_add(*copied);
    if (*copied < step_) break;
  }
  slot.content.store(outcome);
  slot.content.notify_all();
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
