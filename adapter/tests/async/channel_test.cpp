/*
 * Stress and ordering tests for the async primitives: Channel with Sender and Receiver, Broadcast,
 * Watch, AsyncMutex, CancelToken and run_blocking. Most tests hand a coroutine to run_async, which
 * spawns it on a strand of a four-thread io_context and returns when the context runs out of work,
 * so a wait left pending fails at the deadline instead of hanging. Other tests drive a
 * single-threaded context with poll so that "not resumed yet" is observable, or race a wait
 * against a timer with || to check that a cancelled wait neither loses nor consumes data. Results
 * are kept in shared_ptr or atomics because spawned coroutines may run after the spawning frame
 * moves on.
 */
#include "async/async_mutex.hpp"
#include "async/broadcast.hpp"
#include "async/cancel_token.hpp"
#include "async/channel.hpp"
#include "async/watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "async/blocking.hpp"

namespace corvane {

// Found by argument-dependent lookup, hence outside the unnamed namespace.
[[maybe_unused]] static void PrintTo(const Lagged& lagged, std::ostream* os) {
  *os << "Lagged{" << lagged.missed << "}";
}
// Lets gtest print a Closed alternative in failure messages instead of raw bytes.
[[maybe_unused]] static void PrintTo(const Closed&, std::ostream* os) {
  *os << "Closed";
}

namespace channel_test {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// Both the number of threads run_threads starts and the concurrency hint given to each
// multi-threaded io_context.
constexpr int kThreads = 4;
// Upper bound for eventually and for run_one's run_for, so a stuck test fails after thirty seconds
// instead of blocking the suite.
constexpr auto kDeadline = 30s;

template <class Pred>
bool eventually(Pred pred, std::chrono::steady_clock::duration limit = kDeadline) {
  // Polls pred once per millisecond; the clock is checked only after pred fails, so a predicate
  // that becomes true on the last poll still counts as success.
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Runs `io` on kThreads threads until it runs out of work. A wait left pending by mistake keeps the context busy, so
// it shows up as a failure at the deadline rather than a hung test.
void run_threads(asio::io_context& io) {
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) threads.emplace_back([&io] { io.run(); });
  // stopped() turns true once every run() call has returned for lack of work; if that does not
  // happen in time, stop() forces the threads out so the joins below cannot block forever.
  if (!eventually([&io] { return io.stopped(); })) {
    ADD_FAILURE() << "io_context still has work at the deadline";
    io.stop();
  }
  for (auto& t : threads) t.join();
}

void report(std::exception_ptr error) {
  // A null exception_ptr means the coroutine completed normally.
  if (!error) return;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "coroutine failed: " << e.what();
  }
}

// Runs the coroutine made by `make_main` on a strand of a multi-threaded io_context until all work is done. The
// lambda outlives the run, so coroutine lambdas passed here may capture the test's locals by reference.
template <class MakeMain>
void run_async(MakeMain make_main) {
  asio::io_context io(kThreads);
  std::atomic<bool> finished{false};
  // finished is set only in the completion handler, so it stays false when the coroutine never
  // ends; capturing it by reference holds because run_threads joins every thread before this
  // function returns.
  asio::co_spawn(asio::make_strand(io), make_main(), [&finished](std::exception_ptr e) {
    report(e);
    finished = true;
  });
  run_threads(io);
  EXPECT_TRUE(finished.load());
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield() {
  // Posting to its own executor and awaiting the completion requeues the coroutine behind work
  // already queued, letting other coroutines of the same strand or context run in between.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- Channel ----------------------------------------------------------------------------------------------------

using IntResultOf = BroadcastReceiver<int>::RecvResult;
using Item = std::pair<int, int>;  // producer, sequence number within that producer

// Consumer-side bookkeeping: next[p] is the sequence number expected from producer p, and
// out_of_order counts items that break that expectation.
struct Tally {
  explicit Tally(int producers) : next(producers, 0) {}
  std::vector<int> next;  // only touched by the consumer
  int out_of_order = 0;
  int timeouts = 0;
  // Set only after recv yields nullopt, that is once every sender is gone and the queue is
  // drained.
  std::atomic<bool> ended{false};

  void take(const Item& item) {
    // E.g. producer 2 sends 0, 1, 2 and the consumer sees 0 then 2: next[2] is 1 when 2 arrives,
    // so out_of_order becomes 1 and next[2] jumps to 3.
    if (item.second != next[item.first]) ++out_of_order;
    next[item.first] = item.second + 1;
  }
};

asio::awaitable<void> produce(Sender<Item> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(tx.send({producer, i}));
    // At i = 0, 64, 128, … the producer yields so producers interleave on the queue instead of
    // each sending all its items in one run.
    if (i % 64 == 0) co_await yield();
  }
}

asio::awaitable<void> consume(Receiver<Item> rx, std::shared_ptr<Tally> tally) {
  while (auto item = co_await rx.recv()) tally->take(*item);
  tally->ended = true;
}

TEST(Channel, ManyProducersDeliverEveryItemOnceInProducerOrder) {
  constexpr int kCoroutineProducers = 6;
  constexpr int kThreadProducers = 2;
  constexpr int kItems = 3000;
  asio::io_context io(kThreads);
  auto tally = std::make_shared<Tally>(kCoroutineProducers + kThreadProducers);
  std::vector<std::thread> outside;
  {
    // tx and rx live only in this block, so the test's own sender is dropped before run_threads;
    // otherwise the channel would never close and the consumer would never end.
    auto [tx, rx] = make_channel<Item>();
    asio::co_spawn(asio::make_strand(io), consume(std::move(rx), tally), report);
    // Every producer holds its own copy of tx; the consumer sees the end only after all eight
    // copies, six coroutines and two threads, are gone.
    for (int p = 0; p < kCoroutineProducers; ++p) asio::co_spawn(io, produce(tx, p, kItems), report);
    // Threads outside the io_context send too: send never needs an executor.
    for (int p = kCoroutineProducers; p < kCoroutineProducers + kThreadProducers; ++p)
      outside.emplace_back([tx = tx, p] {
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(tx.send({p, i}));
      });
  }
  run_threads(io);
  // The consumer ending already implies these threads dropped their senders; joining here only
  // reclaims the threads.
  for (auto& t : outside) t.join();
  EXPECT_TRUE(tally->ended);
  EXPECT_EQ(tally->out_of_order, 0);
  // With 3000 items per producer, next must be 3000 for each: every item from 0 to 2999 arrived,
  // once and in order.
  for (int next : tally->next) EXPECT_EQ(next, kItems);
}

TEST(Channel, ClosedChannelDrainsThenReportsEmpty) {
  run_async([]() -> asio::awaitable<void> {
    Channel<std::string> ch;
    EXPECT_TRUE(ch.send("a"));
    EXPECT_TRUE(ch.send("b"));
    // Closing stops further sends but keeps what is queued: recv returns "a" then "b", and nullopt
    // only after that, on every later call.
    ch.close();
    EXPECT_TRUE(ch.is_closed());
    EXPECT_FALSE(ch.send("c"));
    EXPECT_EQ(co_await ch.recv(), "a");
    EXPECT_EQ(co_await ch.recv(), "b");
    EXPECT_EQ(co_await ch.recv(), std::nullopt);
    EXPECT_EQ(co_await ch.recv(), std::nullopt);
  });
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = make_channel<int>();
  // The copy shares the channel, so dropping the one Receiver closes it for every sender, as
  // is_closed on the copy shows.
  Sender<int> copy = tx;
  EXPECT_TRUE(tx.send(1));
  { Receiver<int> gone = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(copy.send(3));
  EXPECT_TRUE(copy.is_closed());
}

TEST(Channel, ReceiverEndsOnceTheLastSenderIsDroppedAndTheQueueIsDrained) {
  auto received = std::make_shared<std::vector<int>>();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  run_async([&]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>();
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        asio::make_strand(ex),
        [](Receiver<int> rx, std::shared_ptr<std::vector<int>> out,
           std::shared_ptr<std::atomic<bool>> ended) -> asio::awaitable<void> {
          while (auto v = co_await rx.recv()) out->push_back(*v);
          *ended = true;
        }(std::move(rx), received, ended),
        report);
    // Held in an optional so that reset below drops the last sender at a chosen point.
    std::optional<Sender<int>> second(tx);
    EXPECT_TRUE(tx.send(1));
    { Sender<int> dropped = std::move(tx); }
    // Gives the receiver on the other strand a chance to run after one of the two senders is gone.
    co_await yield();
    // One sender left: the channel is still open.
    EXPECT_FALSE(second->is_closed());
    EXPECT_TRUE(second->send(2));
    EXPECT_TRUE(second->send(3));
    // Dropping the last sender: the receiver drains 2 and 3, then gets nullopt and sets ended.
    second.reset();
  });
  EXPECT_TRUE(*ended);
  EXPECT_EQ(*received, (std::vector<int>{1, 2, 3}));
}

asio::awaitable<void> consume_racing_timer(Receiver<Item> rx, std::shared_ptr<Tally> tally) {
  for (int round = 0;; ++round) {
    // Timers expiring at once or within microseconds make the timer win often, and sometimes at the very moment an
    // item arrives.
    auto r = co_await (rx.recv() || sleep_for(std::chrono::microseconds(round % 7)));
    // Index 1 means the timer won and the recv was cancelled; if that recv had already taken an
    // item, the gap would show in out_of_order or in a final next below kItems.
    if (r.index() == 1) {
      ++tally->timeouts;
      continue;
    }
    auto& item = std::get<0>(r);
    // nullopt ends the loop only after all three producers finished and the queue is empty.
    if (!item) break;
    tally->take(*item);
  }
  tally->ended = true;
}

asio::awaitable<void> produce_in_bursts(Sender<Item> tx, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    EXPECT_TRUE(tx.send({producer, i}));
    // Every 16th item the producer sleeps i % 5 microseconds, e.g. i = 16 sleeps 1µs and i = 32
    // sleeps 2µs, so sends arrive in bursts.
    if (i % 16 == 0) co_await sleep_for(std::chrono::microseconds(i % 5));
  }
}

TEST(Channel, ReceiveRacedWithTimerLosesNoItem) {
  constexpr int kProducers = 3;
  constexpr int kItems = 1500;
  asio::io_context io(kThreads);
  auto tally = std::make_shared<Tally>(kProducers);
  {
    auto [tx, rx] = make_channel<Item>();
    asio::co_spawn(asio::make_strand(io), consume_racing_timer(std::move(rx), tally), report);
    for (int p = 0; p < kProducers; ++p) asio::co_spawn(io, produce_in_bursts(tx, p, kItems), report);
  }
  run_threads(io);
  EXPECT_TRUE(tally->ended);
  EXPECT_EQ(tally->out_of_order, 0);
  for (int next : tally->next) EXPECT_EQ(next, kItems);
}

TEST(Channel, ReceiveThatLostItsRaceLeavesTheNextItemQueued) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>();
    // Nothing has been sent, so the 1ms timer must win and the recv be cancelled.
    auto r = co_await (rx.recv() || sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    // tx is moved into the thread, so after join no sender remains and the second recv below must
    // return nullopt after 7.
    std::thread([tx = std::move(tx)] { EXPECT_TRUE(tx.send(7)); }).join();
    EXPECT_EQ(co_await rx.recv(), 7);
    EXPECT_EQ(co_await rx.recv(), std::nullopt);
  });
}

// Parks `op` on a single-threaded context, makes it ready, then cancels it before it resumes: the order an `||`
// produces when its other branch wins just as data arrives. The op must then end with operation_aborted.
template <class T>
bool aborted_after_wake_up(asio::awaitable<T> op, const std::function<void()>& make_ready) {
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<bool> aborted;
  // The handler writes false first; only a system_error carrying operation_aborted turns it true,
  // so a normal completion or any other error counts as a failure.
  asio::co_spawn(io, std::move(op), asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, T) {
                   aborted = false;
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const boost::system::system_error& error) {
                     aborted = error.code() == asio::error::operation_aborted;
                   }
                 }));
  // poll runs only what is ready, so afterwards op is parked on its wait and has not completed.
  io.poll();
  EXPECT_FALSE(aborted.has_value()) << "the operation should still be waiting";
  // From inside the context, as a racing branch would, so the cancellation reaches the coroutine before the queued
  // wake-up does.
  asio::post(io, [&] {
    make_ready();
    // Emitted in the same handler right after make_ready, before the wake-up queued by make_ready
    // gets to run.
    cancel.emit(asio::cancellation_type::terminal);
  });
  io.poll();
  // If op never completed, aborted stays empty and value_or reports false.
  return aborted.value_or(false);
}

template <class T>
T run_one(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T value) {
    report(e);
    result.emplace(std::move(value));
  });
  // Bounded by kDeadline, so an op that never completes leaves result empty and fails the check
  // below.
  io.run_for(kDeadline);
  EXPECT_TRUE(result.has_value());
  return std::move(*result);
}

// Each primitive is closed before the second call, so a consumed item shows up as a wrong result, not a hang.
TEST(Channel, WaitCancelledAfterItsWakeUpLeavesTheDataForTheNextCall) {
  {
    SCOPED_TRACE("channel");
    Channel<int> ch;
    // The first recv is woken by send(1) and then aborted; after close the second recv must still
    // return 1, not nullopt.
    EXPECT_TRUE(aborted_after_wake_up(ch.recv(), [&] { ch.send(1); }));
    ch.close();
    EXPECT_EQ(run_one(ch.recv()), 1);
  }
  {
    SCOPED_TRACE("broadcast");
    // Capacity 4 is enough for the one item; the optional lets reset drop the sender before the
    // second recv.
    std::optional<Broadcast<int>> broadcast(std::in_place, 4);
    BroadcastReceiver<int> rx = broadcast->subscribe();
    EXPECT_TRUE(aborted_after_wake_up(rx.recv(), [&] { broadcast->send(1); }));
    broadcast.reset();
    // 1 rather than Closed: the item outlived the aborted wait even though the broadcast is
    // already gone.
    EXPECT_EQ(run_one(rx.recv()), IntResultOf(1));
  }
  {
    SCOPED_TRACE("watch");
    auto [tx, rx] = make_watch<int>(0);
    std::optional<WatchSender<int>> sender(std::move(tx));
    EXPECT_TRUE(aborted_after_wake_up(rx.changed(), [&] { sender->send(1); }));
    sender.reset();
    // true: the value 1 is still unseen after the aborted wait, even though the sender is gone.
    EXPECT_TRUE(run_one(rx.changed()));
  }
}

// Each case parks a coroutine that can never be woken, owning `sentinel`; destroying the context must free it.
struct PendingWait {
  const char* name;
  std::function<asio::awaitable<void>(std::shared_ptr<int> sentinel)> park;
};

TEST(Channel, PendingWaitsAreReleasedWithTheirContext) {
  auto [tx, rx] = make_channel<int>();
  Broadcast<int> broadcast(4);
  WatchSender<int> watch(0);
  AsyncMutex mutex;
  // Held for the whole test, so the "mutex lock" case can never acquire.
  AsyncMutex::Lock held = mutex.try_lock();
  ASSERT_TRUE(held);
  CancelToken token;
  // Optional because the first case moves the receiver out; tx stays alive, so that recv never
  // ends with nullopt.
  std::optional<Receiver<int>> channel_rx(std::move(rx));
  const std::vector<PendingWait> cases = {
      {"channel recv",
       [&](std::shared_ptr<int> s) {
         return [](Receiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> { co_await rx.recv(); }(
                                                               std::move(*channel_rx), std::move(s));
       }},
      {"broadcast recv",
       [&](std::shared_ptr<int> s) {
         return [](BroadcastReceiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> { co_await rx.recv(); }(
                                                                        broadcast.subscribe(), std::move(s));
       }},
      {"watch changed",
       [&](std::shared_ptr<int> s) {
         return [](WatchReceiver<int> rx, std::shared_ptr<int>) -> asio::awaitable<void> { co_await rx.changed(); }(
                                                                    watch.subscribe(), std::move(s));
       }},
      {"mutex lock",
       [&](std::shared_ptr<int> s) {
         return [](asio::awaitable<AsyncMutex::Lock> lock, std::shared_ptr<int>) -> asio::awaitable<void> {
           co_await std::move(lock);
         }(mutex.lock(), std::move(s));
       }},
      {"token cancelled",
       [&](std::shared_ptr<int> s) {
         return [](CancelToken t, std::shared_ptr<int>) -> asio::awaitable<void> { co_await t.cancelled(); }(
                                                            token, std::move(s));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> alive = sentinel;
    {
      asio::io_context io;
      // Detached: nothing outside the context refers to the coroutine once it parks.
      asio::co_spawn(io, c.park(std::move(sentinel)), asio::detached);
      io.poll();
      // After poll the coroutine is parked and its frame still owns the sentinel.
      EXPECT_FALSE(alive.expired());
    }
    // Leaving the block destroys io, which must destroy the parked frame and with it the last
    // reference to the sentinel.
    EXPECT_TRUE(alive.expired());
  }
  // The receiver went away with the first case's destroyed coroutine, so send fails.
  EXPECT_FALSE(tx.send(1));
}

// ---- Channel hand-off -------------------------------------------------------------------------------------------

using IntLog = std::shared_ptr<std::vector<int>>;

// Takes items until the channel closes. With `pause` it waits elsewhere after each item, so it is not parked on the
// channel when the next one arrives.
asio::awaitable<void> take_all(Receiver<int> rx, IntLog got, bool pause) {
  while (auto v = co_await rx.recv()) {
    got->push_back(*v);
    // With pause, the receiver yields after each item, so it is not parked on the channel when the
    // next item arrives.
    if (pause) co_await yield();
  }
}

// Lets the other work of the context run until `got` holds `n` items (bounded, so a lost item fails, not hangs).
asio::awaitable<void> settle(IntLog got, std::size_t n) {
  // At most 1000 yields, ending early once got holds n items.
  for (int i = 0; i < 1000 && got->size() < n; ++i) co_await yield();
}

// kSend calls send, kHandoff awaits handoff, kExpectNow checks got without yielding, and
// kExpectSoon yields until got holds values.size() items and then checks.
struct Step {
  enum Op { kSend, kHandoff, kExpectNow, kExpectSoon } op;
  std::vector<int> values;  // the item sent, or what the receiver must have taken by then
};

struct HandoffCase {
  const char* name;
  bool same_strand;
  bool pause;
  std::vector<Step> steps;
};

asio::awaitable<void> play(Sender<int> tx, IntLog got, std::vector<Step> steps) {
  for (const auto& step : steps) {
    switch (step.op) {
      // values.at(0) is the single item sent; at() throws if a case lists none.
      case Step::kSend: EXPECT_TRUE(tx.send(step.values.at(0))); break;
      case Step::kHandoff: EXPECT_TRUE(co_await tx.handoff(step.values.at(0))); break;
      case Step::kExpectNow: EXPECT_EQ(*got, step.values); break;
      case Step::kExpectSoon:
        co_await settle(got, step.values.size());
        EXPECT_EQ(*got, step.values);
        break;
    }
  }
}

// One thread, so "has not run yet" is observable: the receiver starts first and parks, then the sender plays.
TEST(ChannelHandoff, RunsTheReceiverInlineOnlyFromItsOwnStrand) {
  using S = Step;
  // E.g. the third case: handoff 1 runs the receiver inline, it takes 1 then yields, so at handoff
  // 2 it is not parked; 2 is only queued, leaving got at {1} now and {1, 2} after settle.
  const std::vector<HandoffCase> cases = {
      {"send on the receiver's strand never resumes it inside send()",
       true,
       false,
       {{S::kSend, {1}}, {S::kExpectNow, {}}, {S::kExpectSoon, {1}}}},
      {"handoff on the receiver's strand runs it before returning",
       true,
       false,
       {{S::kHandoff, {1}}, {S::kExpectNow, {1}}, {S::kHandoff, {2}}, {S::kExpectNow, {1, 2}}}},
      {"the receiver runs only up to its next wait, wherever that is",
       true,
       true,
       {{S::kHandoff, {1}}, {S::kExpectNow, {1}}, {S::kHandoff, {2}}, {S::kExpectNow, {1}}, {S::kExpectSoon, {1, 2}}}},
      {"handoff to a receiver on another strand only queues its wake-up",
       false,
       false,
       {{S::kHandoff, {1}}, {S::kExpectNow, {}}, {S::kExpectSoon, {1}}}},
      {"handoff behind a wake-up already queued keeps the order",
       true,
       false,
       {{S::kSend, {1}}, {S::kHandoff, {2}}, {S::kExpectNow, {}}, {S::kExpectSoon, {1, 2}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto sender_strand = asio::make_strand(io);
    // same_strand puts both coroutines on one strand; otherwise the receiver gets its own strand
    // of the same single-threaded context.
    auto receiver_strand = c.same_strand ? sender_strand : asio::make_strand(io);
    auto channel = make_channel<int>();
    auto got = std::make_shared<std::vector<int>>();
    // The receiver is spawned first so it parks on recv before play runs.
    asio::co_spawn(receiver_strand, take_all(std::move(channel.second), got, c.pause), report);
    asio::co_spawn(sender_strand, play(std::move(channel.first), got, c.steps), report);
    io.run_for(kDeadline);
    // stopped shows both finished: play returned and dropped the sender, and take_all saw the
    // channel close.
    EXPECT_TRUE(io.stopped());
  }
}

// Two coroutines of one strand answering each other with handoff: each answer finds its receiver busy (it is the one
// inside handoff), so it is queued, and the stack never grows beyond one hand-off, however long the exchange.
TEST(ChannelHandoff, ExchangeBetweenTwoCoroutinesOfOneStrandDoesNotNest) {
  constexpr int kRounds = 2000;
  auto depth = std::make_shared<int>(0);
  auto deepest = std::make_shared<int>(0);
  auto off_strand = std::make_shared<int>(0);
  auto answered = std::make_shared<int>(0);
  run_async([&]() -> asio::awaitable<void> {
    using Strand = asio::strand<asio::io_context::executor_type>;
    const auto ex = co_await asio::this_coro::executor;
    // target returns null when the executor is not this strand type, which the check below turns
    // into a failure.
    const Strand* strand = ex.target<Strand>();
    EXPECT_NE(strand, nullptr);
    if (!strand) co_return;
    auto [to_echo, echo_rx] = make_channel<int>();
    auto [to_main, main_rx] = make_channel<int>();
    auto echo = [](Receiver<int> rx, Sender<int> tx, Strand strand, std::shared_ptr<int> depth,
                   std::shared_ptr<int> deepest, std::shared_ptr<int> off_strand) -> asio::awaitable<void> {
      while (auto v = co_await rx.recv()) {
        *deepest = std::max(*deepest, *depth);
        // Counts resumptions outside the shared strand; handoff must never resume a receiver on
        // another thread.
        if (!strand.running_in_this_thread()) ++*off_strand;
        EXPECT_TRUE(co_await tx.handoff(*v));
      }
    };
    asio::co_spawn(ex, echo(std::move(echo_rx), std::move(to_main), *strand, depth, deepest, off_strand), report);
    // Lets echo start and park on recv before the first handoff reaches it.
    co_await yield();
    for (int i = 0; i < kRounds; ++i) {
      ++*depth;
      EXPECT_TRUE(co_await to_echo.handoff(i));
      --*depth;
      // echo's answer was queued because main was busy inside handoff, so it is waiting here.
      auto back = co_await main_rx.recv();
      EXPECT_EQ(back, i);
      if (back == i) ++*answered;
    }
  });
  EXPECT_EQ(*answered, kRounds);
  EXPECT_EQ(*deepest, 1);
  EXPECT_EQ(*off_strand, 0);
}

TEST(ChannelHandoff, FailsLikeSendOnceNobodyCanReceive) {
  run_async([]() -> asio::awaitable<void> {
    {
      SCOPED_TRACE("receiver gone");
      auto [tx, rx] = make_channel<int>();
      { Receiver<int> gone = std::move(rx); }
      EXPECT_FALSE(co_await tx.handoff(1));
    }
    {
      SCOPED_TRACE("closed by the receiver");
      auto [tx, rx] = make_channel<int>();
      rx.close();
      EXPECT_FALSE(co_await tx.handoff(1));
      // Closing from the receiver side makes handoff fail, and recv returns nullopt at once since
      // nothing was queued.
      EXPECT_EQ(co_await rx.recv(), std::nullopt);
    }
    {
      SCOPED_TRACE("moved-from sender");
      auto [tx, rx] = make_channel<int>();
      Sender<int> taken = std::move(tx);
      // The moved-from sender has no channel: handoff returns false while the moved-to one still
      // delivers 2.
      EXPECT_FALSE(co_await tx.handoff(1));
      EXPECT_TRUE(co_await taken.handoff(2));
      EXPECT_EQ(co_await rx.recv(), 2);
    }
    {
      SCOPED_TRACE("closed channel");
      Channel<int> ch;
      // No receiver is parked, so handoff only queues 1 and returns true; close keeps it for the
      // recv below.
      EXPECT_TRUE(co_await ch.handoff(1));
      ch.close();
      EXPECT_FALSE(co_await ch.handoff(2));
      EXPECT_EQ(co_await ch.recv(), 1);
      EXPECT_EQ(co_await ch.recv(), std::nullopt);
    }
  });
}

// A producer that waits for room keeps pace with its receiver: it resumes once fewer than the limit are queued.
TEST(ChannelRoom, WaitsForTheReceiverToTakeItemsAndFailsOnceNobodyCanReceive) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_channel<int>();
    // Nothing is queued, so room(1) completes with true at once.
    EXPECT_TRUE(co_await tx.room(1));
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(tx.send(2));
    // queued counts items sent and not yet received.
    EXPECT_EQ(tx.queued(), 2u);
    auto got = std::make_shared<std::optional<bool>>();
    // room(2) resumes with true once fewer than two items are queued, or with false once no
    // receiver remains.
    auto wait = [](Sender<int> tx, std::shared_ptr<std::optional<bool>> got) -> asio::awaitable<void> {
      *got = co_await tx.room(2);
    };
    // Same strand as this coroutine: a wake-up queued before one of its yields has run by the time it returns.
    asio::co_spawn(co_await asio::this_coro::executor, wait(tx, got), report);
    co_await yield();
    // Trace: 2 queued, so the waiter parks; send 3 makes 3; recv 1 leaves 2, still not below the
    // limit; recv 2 leaves 1, so the waiter gets true.
    EXPECT_EQ(*got, std::nullopt) << "two queued, two allowed";
    EXPECT_TRUE(tx.send(3));  // wakes the waiter needlessly: it looks and waits again
    co_await yield();
    co_await yield();
    EXPECT_EQ(*got, std::nullopt);
    EXPECT_EQ(co_await rx.recv(), 1);
    co_await yield();
    co_await yield();
    EXPECT_EQ(*got, std::nullopt) << "still two queued";
    EXPECT_EQ(co_await rx.recv(), 2);
    co_await yield();
    co_await yield();
    EXPECT_EQ(*got, std::optional<bool>(true));

    // Full, then the receiver goes: the waiter learns that nothing will ever be taken.
    EXPECT_TRUE(tx.send(4));
    auto gone = std::make_shared<std::optional<bool>>();
    asio::co_spawn(co_await asio::this_coro::executor, wait(tx, gone), report);
    co_await yield();
    EXPECT_EQ(*gone, std::nullopt);
    { Receiver<int> dropped = std::move(rx); }
    co_await yield();
    co_await yield();
    // Dropping the receiver wakes the waiter with false; room(100) is false at once although only
    // one item is queued.
    EXPECT_EQ(*gone, std::optional<bool>(false));
    EXPECT_FALSE(co_await tx.room(100));
  });
}

// ---- Broadcast --------------------------------------------------------------------------------------------------

using IntResult = IntResultOf;

// Records every result, Closed included, and stops after Closed.
asio::awaitable<void> collect(BroadcastReceiver<int> rx, std::shared_ptr<std::vector<IntResult>> out) {
  for (;;) {
    auto r = co_await rx.recv();
    out->push_back(r);
    if (std::holds_alternative<Closed>(r)) break;
  }
}

TEST(Broadcast, EveryReceiverGetsEveryItemInOrder) {
  constexpr int kReceivers = 3;
  constexpr int kItems = 60;  // below the capacity, so nobody can lag
  std::vector<std::shared_ptr<std::vector<IntResult>>> results;
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // Capacity 64 exceeds the 60 items sent, so no receiver can lag.
    std::optional<Broadcast<int>> broadcast(std::in_place, 64);
    for (int r = 0; r < kReceivers; ++r) {
      results.push_back(std::make_shared<std::vector<IntResult>>());
      asio::co_spawn(asio::make_strand(ex), collect(broadcast->subscribe(), results.back()), report);
    }
    EXPECT_EQ(broadcast->receiver_count(), static_cast<std::size_t>(kReceivers));
    for (int i = 0; i < kItems; ++i) {
      // send returns how many receivers are subscribed, here 3.
      EXPECT_EQ(broadcast->send(i), static_cast<std::size_t>(kReceivers));
      if (i % 8 == 0) co_await yield();
    }
    // Dropping the broadcast makes each receiver get Closed after the 60 items.
    broadcast.reset();
  });
  std::vector<IntResult> expected;
  for (int i = 0; i < kItems; ++i) expected.emplace_back(i);
  expected.emplace_back(Closed{});
  ASSERT_EQ(results.size(), static_cast<std::size_t>(kReceivers));
  for (const auto& r : results) EXPECT_EQ(*r, expected);
}

TEST(Broadcast, SlowReceiverLearnsHowManyItemsItLostThenContinuesFromTheOldestKept) {
  struct LagCase {
    int sent;
    std::uint64_t lost;
  };
  // With capacity 64: 65 sent pushes out item 0, giving Lagged{1} then 1 to 64; 200 sent loses 200
  // - 64 = 136, giving Lagged{136} then 136 to 199.
  const LagCase cases[] = {{64, 0}, {65, 1}, {74, 10}, {200, 136}};
  for (const LagCase& c : cases) {
    SCOPED_TRACE(c.sent);
    std::vector<IntResult> got;
    run_async([&]() -> asio::awaitable<void> {
      std::optional<Broadcast<int>> broadcast(std::in_place, 64);
      BroadcastReceiver<int> slow = broadcast->subscribe();
      for (int i = 0; i < c.sent; ++i) broadcast->send(i);
      // The sender goes before any read, yet the kept items are still delivered before Closed.
      broadcast.reset();
      for (;;) {
        got.push_back(co_await slow.recv());
        if (std::holds_alternative<Closed>(got.back())) break;
      }
      // Closed stays closed.
      EXPECT_TRUE(std::holds_alternative<Closed>(co_await slow.recv()));
    });
    std::vector<IntResult> expected;
    if (c.lost > 0) expected.emplace_back(Lagged{c.lost});
    for (int i = static_cast<int>(c.lost); i < c.sent; ++i) expected.emplace_back(i);
    expected.emplace_back(Closed{});
    EXPECT_EQ(got, expected);
  }
}

TEST(Broadcast, ItemSentWithoutReceiversIsDroppedForLaterOnes) {
  std::vector<IntResult> got;
  run_async([&]() -> asio::awaitable<void> {
    std::optional<Broadcast<int>> broadcast(std::in_place, 64);
    // No receiver: 0 is returned and item 1 is not kept for the subscriber that follows.
    EXPECT_EQ(broadcast->send(1), 0u);
    std::optional<BroadcastReceiver<int>> rx(broadcast->subscribe());
    EXPECT_EQ(broadcast->send(2), 1u);
    got.push_back(co_await rx->recv());
    rx.reset();
    EXPECT_EQ(broadcast->receiver_count(), 0u);
    // Item 3 is sent with no receiver, so the late subscriber gets only Closed.
    EXPECT_EQ(broadcast->send(3), 0u);
    BroadcastReceiver<int> late = broadcast->subscribe();
    broadcast.reset();
    got.push_back(co_await late.recv());
  });
  EXPECT_EQ(got, (std::vector<IntResult>{2, Closed{}}));
}

TEST(Broadcast, WaitingReceiverIsWokenByTheSenderGoingAway) {
  auto got = std::make_shared<std::vector<IntResult>>();
  run_async([&]() -> asio::awaitable<void> {
    std::optional<Broadcast<int>> broadcast(std::in_place, 64);
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(asio::make_strand(ex), collect(broadcast->subscribe(), got), report);
    // Whether the receiver is already parked or not, it must end with Closed and nothing else.
    co_await yield();
    // The yield lets the receiver either park or not; dropping the sender must end it with Closed
    // either way.
    broadcast.reset();
  });
  EXPECT_EQ(*got, (std::vector<IntResult>{Closed{}}));
}

// The ring keeps an item only while a receiver that was there when it was sent has yet to read it: a hundred
// megabytes of text read by every session must not wait for 64 later items to push it out.
TEST(Broadcast, ItemIsLetGoOnceEveryReceiverHasReadIt) {
  run_async([&]() -> asio::awaitable<void> {
    Broadcast<std::shared_ptr<int>> broadcast(64);
    auto a = broadcast.subscribe();
    std::optional<BroadcastReceiver<std::shared_ptr<int>>> b(broadcast.subscribe());
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    std::weak_ptr<int> first_seen = first, second_seen = second;
    broadcast.send(std::move(first));
    broadcast.send(std::move(second));
    auto a_first = co_await a.recv();
    auto a_second = co_await a.recv();
    // Overwriting a's results releases its copies, so only the ring or b could still hold the
    // pointers.
    a_first = Closed{};
    a_second = Closed{};
    EXPECT_FALSE(first_seen.expired()) << "b has not read it";
    auto b_first = co_await b->recv();
    EXPECT_EQ(*std::get<std::shared_ptr<int>>(b_first), 1);
    b_first = Closed{};
    // Read by both a and b, the first item is released by the ring at once.
    EXPECT_TRUE(first_seen.expired()) << "read by both, still held";
    // A receiver that goes away leaves what it had not read to be pushed out by later items.
    b.reset();
    EXPECT_FALSE(second_seen.expired());
    // Sixty-four new items fill every slot of the capacity-64 ring, pushing out the second item
    // nobody is left to read.
    for (int i = 0; i < 64; ++i) broadcast.send(std::make_shared<int>(i));
    EXPECT_TRUE(second_seen.expired());
  });
}

TEST(Broadcast, ZeroCapacityIsRefused) {
  // A capacity of 0 is rejected with invalid_argument.
  EXPECT_THROW(Broadcast<int>(0), std::invalid_argument);
}

// ---- Watch ------------------------------------------------------------------------------------------------------

TEST(Watch, ReceiverSeesOnlyTheLatestValue) {
  run_async([]() -> asio::awaitable<void> {
    auto [tx, rx] = make_watch<std::optional<std::string>>(std::nullopt);
    EXPECT_EQ(rx.get(), std::nullopt);
    // The initial value counts as already seen.
    EXPECT_FALSE(rx.has_changed());
    tx.send("first");
    tx.send("second");
    EXPECT_TRUE(rx.has_changed());
    // Two sends coalesce into one change: get returns "second", and "first" is never observed.
    EXPECT_TRUE(co_await rx.changed());
    EXPECT_EQ(rx.get(), "second");
    EXPECT_FALSE(rx.has_changed());
    // Nothing newer: the wait must not complete on the value already seen.
    auto r = co_await (rx.changed() || sleep_for(1ms));
    // Index 1: the timer won because nothing newer than "second" was sent.
    EXPECT_EQ(r.index(), 1u);
  });
}

TEST(Watch, WaitersWakeOnNewValuesAndLearnWhenTheSenderIsGone) {
  struct Seen {
    std::vector<std::string> values;
    bool ended = false;
  };
  auto a = std::make_shared<Seen>();
  auto b = std::make_shared<Seen>();
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::optional<WatchSender<std::string>> tx(std::in_place, "start");
    auto follow = [](WatchReceiver<std::string> rx, std::shared_ptr<Seen> seen) -> asio::awaitable<void> {
      while (co_await rx.changed()) seen->values.push_back(rx.get());
      seen->ended = true;
      // After the sender is gone, changed keeps returning false.
      EXPECT_FALSE(co_await rx.changed());
    };
    WatchReceiver<std::string> rx = tx->subscribe();
    // Each follower takes its own copy of rx, on its own strand.
    asio::co_spawn(asio::make_strand(ex), follow(rx, a), report);
    asio::co_spawn(asio::make_strand(ex), follow(rx, b), report);
    co_await yield();
    std::thread([&tx] { tx->send("from another thread"); }).join();
    // The receivers may or may not have caught up; either way the last value is the one they end with.
    co_await yield();
    tx->send("last");
    co_await yield();
    tx.reset();
    // This rx never called changed, so "last" is still reported as unseen.
    EXPECT_EQ(rx.get(), "last");
    EXPECT_TRUE(rx.has_changed());
  });
  for (const auto& seen : {a, b}) {
    EXPECT_TRUE(seen->ended);
    ASSERT_FALSE(seen->values.empty());
    EXPECT_EQ(seen->values.back(), "last");
    // At most two values: a follower may skip "from another thread" because only the latest value
    // is kept.
    EXPECT_LE(seen->values.size(), 2u);
  }
}

// ---- AsyncMutex -------------------------------------------------------------------------------------------------

struct Guarded {
  AsyncMutex mutex;
  int counter = 0;  // deliberately not atomic: the lock must order every access
  // inside counts holders between acquiring and releasing; overlaps counts entries made while
  // another holder was inside.
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
};

asio::awaitable<void> increment(std::shared_ptr<Guarded> g, int rounds, bool with_deadline) {
  for (int i = 0; i < rounds; ++i) {
    // A default Lock owns nothing, so the loop repeats until one is obtained.
    AsyncMutex::Lock lock;
    while (!lock) {
      if (with_deadline) {
        // Losing to a zero timer right as the lock is handed over must release it again, not keep it.
        auto r = co_await (g->mutex.lock() || sleep_for(0ms));
        // When the timer wins instead, no lock is taken and the loop tries again.
        if (r.index() == 0) lock = std::move(std::get<0>(r));
      } else {
        lock = co_await g->mutex.lock();
      }
    }
    if (g->inside.fetch_add(1) != 0) ++g->overlaps;
    const int seen = g->counter;
    // Suspends while holding the lock, so other workers try the mutex while the holder is not
    // running.
    co_await yield();
    g->counter = seen + 1;
    // The Lock is destroyed at the end of the iteration, releasing the mutex for the next worker.
    g->inside.fetch_sub(1);
  }
}

TEST(AsyncMutex, ExcludesAcrossThreadsWhileTheHolderIsSuspended) {
  constexpr int kWorkers = 8;
  constexpr int kRounds = 300;
  auto g = std::make_shared<Guarded>();
  asio::io_context io(kThreads);
  // Even-numbered workers, four of the eight, use the path that races the lock against a zero
  // timer.
  for (int w = 0; w < kWorkers; ++w) asio::co_spawn(asio::make_strand(io), increment(g, kRounds, w % 2 == 0), report);
  run_threads(io);
  EXPECT_EQ(g->overlaps.load(), 0);
  // 8 workers × 300 rounds = 2400; any unordered update would leave the counter lower.
  EXPECT_EQ(g->counter, kWorkers * kRounds);
  // Succeeds only if no Lock was leaked by a lost race.
  EXPECT_TRUE(g->mutex.try_lock());
}

TEST(AsyncMutex, WaiterThatGaveUpDoesNotKeepTheLock) {
  AsyncMutex mutex;
  run_async([&]() -> asio::awaitable<void> {
    AsyncMutex::Lock held = co_await mutex.lock();
    EXPECT_TRUE(held.owns_lock());
    EXPECT_FALSE(mutex.try_lock());
    // The mutex is held, so the timer wins; the cancelled waiter must not end up owning the lock,
    // which the later lock() shows.
    auto r = co_await (mutex.lock() || sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    held.unlock();
    EXPECT_FALSE(held.owns_lock());
    AsyncMutex::Lock again = co_await mutex.lock();
    EXPECT_TRUE(again.owns_lock());
    AsyncMutex::Lock moved = std::move(again);
    // A moved-from Lock owns nothing; moved holds the mutex, so try_lock fails.
    EXPECT_FALSE(again.owns_lock());
    EXPECT_FALSE(mutex.try_lock());
  });
  // moved was destroyed with the coroutine, releasing the mutex.
  EXPECT_TRUE(mutex.try_lock());
}

// ---- run_blocking -----------------------------------------------------------------------------------------------

// Lambdas are named before the co_await that uses them: see the g++ 12 note in blocking.hpp.

TEST(RunBlocking, ReturnsTheValueOnTheCallersStrand) {
  using Strand = asio::strand<asio::io_context::executor_type>;
  asio::thread_pool pool(2);
  std::atomic<bool> checked{false};
  run_async([&]() -> asio::awaitable<void> {
    const auto ex = co_await asio::this_coro::executor;
    const Strand* strand_ptr = ex.target<Strand>();
    EXPECT_NE(strand_ptr, nullptr);
    if (!strand_ptr) co_return;
    const Strand strand = *strand_ptr;

    // True when the callable runs on a pool thread rather than on this strand.
    auto off_strand = [strand] { return !strand.running_in_this_thread(); };
    const bool on_pool = co_await run_blocking(pool, std::move(off_strand));
    EXPECT_TRUE(on_pool);
    // After the await the coroutine is back on its own strand.
    EXPECT_TRUE(strand.running_in_this_thread());

    auto make = [](std::string text) { return std::make_unique<std::string>(std::move(text)); };
    // Extra arguments are forwarded to the callable, and a move-only result comes back.
    auto owned = co_await run_blocking(pool, make, std::string("move-only"));
    EXPECT_EQ(*owned, "move-only");
    EXPECT_TRUE(strand.running_in_this_thread());

    auto ran = std::make_shared<std::atomic<bool>>(false);
    auto set = [ran] { *ran = true; };
    // A callable returning void is awaited the same way.
    co_await run_blocking(pool, std::move(set));
    EXPECT_TRUE(*ran);
    EXPECT_TRUE(strand.running_in_this_thread());
    checked = true;
  });
  // Waits for the pool threads to finish their work.
  pool.join();
  EXPECT_TRUE(checked);
}

TEST(RunBlocking, RethrowsTheWorksException) {
  asio::thread_pool pool(2);
  run_async([&]() -> asio::awaitable<void> {
    try {
      // The exception crosses back from the pool with its type and message intact.
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "disk on fire");
    }
    try {
      co_await run_blocking(pool, [] { throw std::length_error("too long"); });
      ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
      EXPECT_STREQ(e.what(), "too long");
    }
  });
  pool.join();
}

TEST(RunBlocking, CallerMayGiveUpWhileTheWorkRunsToItsEnd) {
  asio::thread_pool pool(2);
  auto release = std::make_shared<std::promise<void>>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  run_async([&]() -> asio::awaitable<void> {
    std::shared_future<void> go = release->get_future().share();
    auto data = std::make_shared<std::string>("owned by the work");
    auto work = [go, data, finished] {
      go.wait();
      *finished = !data->empty();
      return 1;
    };
    // The timer wins while the work is still blocked on go.
    auto r = co_await (run_blocking(pool, std::move(work)) || sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(*finished);
    // The work holds its own copy of data, so dropping this one does not free what it uses.
    data.reset();
    // Releasing the work after the caller gave up; pool.join below waits for it to end.
    release->set_value();
  });
  pool.join();
  // The work ran to its end and still saw the string, since it kept its own reference.
  EXPECT_TRUE(*finished);
}

// ---- CancelToken ------------------------------------------------------------------------------------------------

TEST(CancelToken, CancelWakesEveryWaiter) {
  CancelToken token;
  auto woken = std::make_shared<std::atomic<int>>(0);
  run_async([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    // The token is not cancelled, so the timer wins, and losing the race does not cancel the
    // token.
    auto r = co_await (token.cancelled() || sleep_for(1ms));
    EXPECT_EQ(r.index(), 1u);
    EXPECT_FALSE(token.is_cancelled());
    auto waiter = [](CancelToken t, std::shared_ptr<std::atomic<int>> woken) -> asio::awaitable<void> {
      co_await t.cancelled();
      ++*woken;
    };
    auto racer = [](CancelToken t, std::shared_ptr<std::atomic<int>> woken) -> asio::awaitable<void> {
      // A long sleep that only cancellation can cut short; run_async's deadline bounds the test if it does not.
      auto r = co_await (sleep_for(1h) || t.cancelled());
      EXPECT_EQ(r.index(), 1u);
      ++*woken;
    };
    asio::co_spawn(asio::make_strand(ex), waiter(token, woken), report);
    asio::co_spawn(asio::make_strand(ex), racer(token, woken), report);
    co_await yield();
    CancelToken copy = token;
    // Cancelling from another thread through a copy; copies share the state, as is_cancelled on
    // token shows.
    std::thread([copy] { copy.cancel(); }).join();
    EXPECT_TRUE(token.is_cancelled());
    // Already cancelled, so the wait completes at once.
    co_await token.cancelled();
    // Cancelling again on a cancelled token; the count below must still be 2.
    token.cancel();
  });
  EXPECT_EQ(woken->load(), 2);
}

TEST(CancelToken, FinishedOperationWithdrawsItsWait) {
  CancelToken token;
  run_async([&]() -> asio::awaitable<void> {
    // If the losing wait stayed registered it would keep the context busy until the deadline.
    auto r = co_await (sleep_for(0ms) || token.cancelled());
    // The zero timer wins, index 0, and run_async must not wait out the deadline for the withdrawn
    // wait.
    EXPECT_EQ(r.index(), 0u);
  });
  // Losing the race leaves the token uncancelled.
  EXPECT_FALSE(token.is_cancelled());
}

}  // namespace channel_test
}  // namespace corvane
