/*
 * Exercises Tray directly, with no bus. Fixture builds a Tray over FakeUpdate hooks, a channel and
 * a refresh counter. A click runs copy and quit at once; on the update item it changes the tray's
 * update state and queues one TrayAction on the channel. A test then runs run_tray_action to
 * completion with run_coro and inspects what FakeUpdate recorded (checked URLs, stored versions,
 * applied entries) along with the resulting update entry and state.
 */
#include "tray/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <sstream>

#include "run_coro.hpp"

namespace corvane::tray {

namespace tray_test {

// Dotted numbers compared part by part, as the update module does.
bool newer_than_0_1_0(const std::string& version) {
  // For example, "0.2.0" splits into {0,2,0}: index 0 ties, then 2 > 1 gives true. "0.0.9" gives
  // false at index 1, and "1.0" gives true at index 0. Missing parts count as 0, so "0.1" equals
  // 0.1.0 and is not newer. A non-numeric part parses as 0 through strtoull.
  std::vector<unsigned long long> parts;
  std::stringstream in(version);
  std::string part;
  while (std::getline(in, part, '.')) parts.push_back(std::strtoull(part.c_str(), nullptr, 10));
  const unsigned long long current[] = {0, 1, 0};
  for (std::size_t i = 0; i < std::max<std::size_t>(parts.size(), 3); ++i) {
    unsigned long long a = i < parts.size() ? parts[i] : 0, b = i < 3 ? current[i] : 0;
    if (a != b) return a > b;
  }
  return false;
}

// Self-update as the tray sees it, with every call written down.
struct FakeUpdate {
  std::mutex mutex;
  std::optional<std::string> url = "http://127.0.0.1:1/manifest";
  std::optional<PendingUpdate> pending;
  // Unless a test sets it, every check fails with the message "unset".
  std::expected<PendingUpdate, std::string> check_result = std::unexpected(std::string("unset"));
  // The string apply returns, which the tray shows as the failure reason, as in "Update failed
  // (download failed: refused)".
  std::string apply_result = "download failed: refused";
  std::vector<std::string> checked_urls;
  std::vector<PendingUpdate> applied;
  std::vector<std::string> stored;
  std::function<void()> on_change;

  void set_pending(std::string version) {
    std::function<void()> cb;
    {
      std::lock_guard l(mutex);
      // Each call makes a fresh entry object, so a test can tell by pointer equality which entry
      // apply received.
      pending = PendingUpdate{std::move(version), std::make_shared<int>(7)};
      cb = on_change;
    }
    // The callback runs after the lock is released, because the tray may read back through
    // pending_update, which takes the same mutex.
    if (cb) cb();
  }
};

// Records the URL it was given and returns a copy of check_result, with no suspension in between.
boost::asio::awaitable<std::expected<PendingUpdate, std::string>> fake_check(std::shared_ptr<FakeUpdate> f,
                                                                             std::string url) {
  std::lock_guard l(f->mutex);
  f->checked_urls.push_back(url);
  co_return f->check_result;
}

// Records the whole entry, pointer included, so a test can compare it with the one that was
// offered.
boost::asio::awaitable<std::string> fake_apply(std::shared_ptr<FakeUpdate> f, PendingUpdate entry) {
  std::lock_guard l(f->mutex);
  f->applied.push_back(entry);
  co_return f->apply_result;
}

TrayUpdateHooks hooks_for(std::shared_ptr<FakeUpdate> f) {
  TrayUpdateHooks h;
  h.current_version = "0.1.0";
  h.manifest_url = [f] {
    std::lock_guard l(f->mutex);
    return f->url;
  };
  h.pending_update = [f] {
    std::lock_guard l(f->mutex);
    return f->pending;
  };
  // The version is appended to stored before it replaces pending, so a test can see every store,
  // including ones of versions that are not newer.
  h.store_pending_update = [f](PendingUpdate p) {
    std::lock_guard l(f->mutex);
    f->stored.push_back(p.version);
    f->pending = std::move(p);
  };
  h.is_newer_than_current = newer_than_0_1_0;
  h.check = [f](std::string url) { return fake_check(f, std::move(url)); };
  h.apply = [f](PendingUpdate p) { return fake_apply(f, std::move(p)); };
  h.on_pending_update_change = [f](std::function<void()> cb) {
    std::lock_guard l(f->mutex);
    f->on_change = std::move(cb);
  };
  return h;
}

// The config lambdas capture this, so the copies and quits they record land in this fixture.
// channel.first goes to the Tray, and channel.second is kept so tests can count queued actions.
struct Fixture {
  std::shared_ptr<FakeUpdate> update = std::make_shared<FakeUpdate>();
  std::vector<std::string> copies;
  int quits = 0;
  std::atomic<int> refreshes{0};
  std::pair<Sender<TrayAction>, Receiver<TrayAction>> channel = make_channel<TrayAction>();
  std::shared_ptr<Tray> tray;

  Fixture() {
    TrayConfig config{.fingerprint = "AA:BB", .pairing_code = "pair-code-1", .port = 45678};
    config.copy = [this](std::string text) { copies.push_back(std::move(text)); };
    config.quit = [this] { ++quits; };
    tray = std::make_shared<Tray>(std::move(config), hooks_for(update), std::move(channel.first));
    // Counts each time the tray asks for its menu to be redrawn; the count is atomic for the same
    // reason as the bus test's counters.
    tray->set_refresher([this] { ++refreshes; });
  }
  // Index 3 is the update entry, rebuilt from the tray's current state on each call.
  MenuEntry update_item() { return tray->menu()[3]; }
  // Runs a single action to completion on the calling thread, standing in for the loop that would
  // normally read the channel.
  void run(TrayAction action) { corvane::testing::run_coro(run_tray_action(tray, action)); }
};

}  // namespace tray_test

using tray_test::Fixture;

// The separator and the unknown id 99 do nothing, quit fires only on its own item, and none of
// these clicks queues an action.
TEST(Tray, CopyAndQuitItemsDoWhatTheySay) {
  Fixture f;
  f.tray->click(kAddressItem);
  f.tray->click(kCodeItem);
  f.tray->click(kFirstSeparator);
  f.tray->click(99);
  EXPECT_EQ(f.copies, (std::vector<std::string>{"127.0.0.1:45678", "pair-code-1"}));
  EXPECT_EQ(f.quits, 0);
  f.tray->click(kQuitItem);
  EXPECT_EQ(f.quits, 1);
  EXPECT_EQ(f.channel.second.size(), 0u);
}

// The first click switches the phase to Checking and queues Check. The second finds the item
// disabled and queues nothing.
TEST(Tray, TwoQuickClicksOnCheckQueueOneCheck) {
  Fixture f;
  ASSERT_EQ(f.update_item().label, "Check for Updates");
  f.tray->click(kUpdateItem);
  f.tray->click(kUpdateItem);
  EXPECT_EQ(f.channel.second.size(), 1u);
  EXPECT_EQ(f.tray->update_state().phase, UpdatePhase::Checking);
  EXPECT_EQ(f.update_item().label, "Checking for updates…");
  EXPECT_FALSE(f.update_item().enabled);
  EXPECT_GE(f.refreshes.load(), 1);
}

// With no manifest URL, a click leaves the phase Idle and the channel empty.
TEST(Tray, WithoutAManifestUrlTheUpdateItemCannotBeClicked) {
  Fixture f;
  f.update->url.reset();
  EXPECT_EQ(f.update_item().label, "Auto-update not configured");
  EXPECT_FALSE(f.update_item().enabled);
  f.tray->click(kUpdateItem);
  EXPECT_EQ(f.channel.second.size(), 0u);
  EXPECT_EQ(f.tray->update_state().phase, UpdatePhase::Idle);
}

TEST(Tray, CheckThatFindsANewerVersionOffersItAndStoresTheEntry) {
  Fixture f;
  f.update->check_result = PendingUpdate{"0.2.0", nullptr};
  f.tray->click(kUpdateItem);
  // The count is taken after the click, so the comparison below counts only the refreshes caused
  // by the check itself.
  int before = f.refreshes.load();
  f.run(TrayAction::Check);
  EXPECT_EQ(f.update->checked_urls, (std::vector<std::string>{"http://127.0.0.1:1/manifest"}));
  EXPECT_EQ(f.update->stored, (std::vector<std::string>{"0.2.0"}));
  EXPECT_EQ(f.tray->update_state().phase, UpdatePhase::Idle);
  auto item = f.update_item();
  EXPECT_EQ(item.label, "Update to v0.2.0 and restart");
  EXPECT_EQ(item.icon, "software-update-available");
  EXPECT_EQ(item.action, ItemAction::Apply);
  EXPECT_GT(f.refreshes.load(), before);
}

// A version that is not newer is still stored, the item reads "Up to date", and it stays clickable
// to check again.
TEST(Tray, CheckThatFindsTheCurrentVersionSaysUpToDateAndChecksAgainOnClick) {
  Fixture f;
  f.update->check_result = PendingUpdate{"0.1.0", nullptr};
  f.tray->click(kUpdateItem);
  f.run(TrayAction::Check);
  EXPECT_EQ(f.update->stored, (std::vector<std::string>{"0.1.0"}));
  EXPECT_EQ(f.update_item().label, "Up to date (v0.1.0)");
  EXPECT_TRUE(f.update_item().enabled);
  auto first = f.channel.second.size();
  f.tray->click(kUpdateItem);
  EXPECT_EQ(f.channel.second.size(), first + 1);
  EXPECT_EQ(f.update_item().label, "Checking for updates…");
}

// A failed check stores nothing. Its message appears in the label, and the next click queues a new
// check.
TEST(Tray, FailedCheckIsShownAndAClickRetries) {
  Fixture f;
  f.update->check_result = std::unexpected(std::string("couldn't reach the update manifest: connection refused"));
  f.tray->click(kUpdateItem);
  f.run(TrayAction::Check);
  EXPECT_TRUE(f.update->stored.empty());
  EXPECT_EQ(f.update_item().label,
            "Update failed (couldn't reach the update manifest: connection refused) — click to retry");
  auto queued = f.channel.second.size();
  f.tray->click(kUpdateItem);
  EXPECT_EQ(f.channel.second.size(), queued + 1);
  EXPECT_EQ(f.tray->update_state().phase, UpdatePhase::Checking);
}

TEST(Tray, CheckWhoseManifestUrlWentAwayFailsPlainly) {
  Fixture f;
  f.tray->click(kUpdateItem);
  // The URL is removed after the click queued the check, so the check must fail without calling
  // the check hook.
  f.update->url.reset();
  f.run(TrayAction::Check);
  EXPECT_TRUE(f.update->checked_urls.empty());
  EXPECT_EQ(f.tray->update_state(), (TrayUpdateState{UpdatePhase::Failed, "no update manifest URL configured"}));
}

TEST(Tray, ApplyRunsOnTheEntryOfferedAndAFailureIsShown) {
  Fixture f;
  f.update->set_pending("0.2.0");
  ASSERT_EQ(f.update_item().action, ItemAction::Apply);
  // The pointer of the offered entry, kept so it can be compared with what apply receives.
  auto entry = f.update->pending->entry;
  f.tray->click(kUpdateItem);
  EXPECT_EQ(f.update_item().label, "Updating and restarting…");
  f.tray->click(kUpdateItem);  // ignored while the apply runs
  EXPECT_EQ(f.channel.second.size(), 1u);
  f.run(TrayAction::Apply);
  ASSERT_EQ(f.update->applied.size(), 1u);
  EXPECT_EQ(f.update->applied[0].version, "0.2.0");
  // The very object offered must reach apply, not just one with the same version.
  EXPECT_EQ(f.update->applied[0].entry, entry);
  EXPECT_EQ(f.update_item().label, "Update failed (download failed: refused) — click to retry");
}

// A check from elsewhere (the web app) may replace the pending entry between the click and the apply with one that
// is not newer: nothing is installed, and the menu says the build is current.
TEST(Tray, ApplyRefusesAnEntryThatIsNoLongerNewer) {
  // "0.1.0" equals the current version and "0.0.9" is older; neither counts as newer, so no apply
  // may run.
  for (std::string later : {"0.1.0", "0.0.9"}) {
    SCOPED_TRACE(later);
    Fixture f;
    f.update->set_pending("0.2.0");
    f.tray->click(kUpdateItem);
    ASSERT_EQ(f.tray->update_state().phase, UpdatePhase::Updating);
    f.update->set_pending(later);
    f.run(TrayAction::Apply);
    EXPECT_TRUE(f.update->applied.empty());
    EXPECT_EQ(f.tray->update_state().phase, UpdatePhase::UpToDate);
    EXPECT_EQ(f.update_item().label, "Up to date (v0.1.0)");
  }
}

// An Apply with nothing pending never reaches the apply hook and fails with its own message.
TEST(Tray, ApplyWithoutAPendingUpdateFails) {
  Fixture f;
  f.run(TrayAction::Apply);
  EXPECT_TRUE(f.update->applied.empty());
  EXPECT_EQ(f.tray->update_state(), (TrayUpdateState{UpdatePhase::Failed, "no pending update to apply"}));
}

}  // namespace corvane::tray
