/*
 * Links the tray's menu and clicks to the update machinery and runs it all. `Tray` builds the menu
 * fresh from config and update state on each call from the bus thread and turns clicks into a
 * copy, a quit or a queued update action. `tray_task` starts a `StatusNotifierService` whose
 * callbacks hold the tray, then takes update actions one at a time through `run_tray_action`.
 * Update state is shared between the bus thread and the coroutine under `mutex_`. Every change of
 * it ends in `refresh()`, so hosts read the menu again.
 */
#include "tray/tray.hpp"

#include <signal.h>
#include <unistd.h>

#include "core/logging.hpp"
#include "tray/clipboard.hpp"
#include "tray/status_notifier.hpp"

namespace corvane::tray {

namespace {

constexpr const char* kTrayLog = "corvane_adapter::tray::linux";

}  // namespace

Tray::Tray(TrayConfig config, TrayUpdateHooks hooks, Sender<TrayAction> actions)
    : config_(std::move(config)), hooks_(std::move(hooks)), actions_(std::move(actions)) {}

// Builds the menu from scratch on each call; the update state is a copy taken under `mutex_`.
std::vector<MenuEntry> Tray::menu() {
  MenuInputs in;
  in.port = config_.port;
  in.pairing_code = config_.pairing_code;
  in.update = update_state();
  in.current_version = hooks_.current_version;
  // The update values are read only where a row depends on them, each under its own lock (in the hooks).
  if (in.update.phase == UpdatePhase::Idle || in.update.phase == UpdatePhase::UpToDate) {
    // Both hooks may be empty; an empty hook counts as no manifest and no pending update.
    in.manifest_configured = hooks_.manifest_url && hooks_.manifest_url().has_value();
    if (in.manifest_configured && hooks_.pending_update) {
      if (auto pending = hooks_.pending_update()) {
        in.pending_version = pending->version;
        in.pending_is_newer = hooks_.is_newer_than_current && hooks_.is_newer_than_current(pending->version);
      }
    }
  }
  return build_tray_menu(in);
}

void Tray::click(int id) {
  // The action comes from the menu as it stands at the click, not as the host last showed it.
  ItemAction action = ItemAction::None;
  // An unknown id or a disabled entry leaves `action` at `None`, and the click does nothing.
  for (const auto& e : menu())
    if (e.id == id && e.enabled) action = e.action;
  switch (action) {
    case ItemAction::None: return;
    case ItemAction::CopyAddress:
    case ItemAction::CopyCode: {
      std::string text = action == ItemAction::CopyAddress ? pairing_address(config_.port) : config_.pairing_code;
      // A `copy` hook in the config replaces the X11 clipboard.
      if (config_.copy)
        config_.copy(std::move(text));
      else
        copy_to_clipboard(std::move(text));
      return;
    }
    case ItemAction::Quit:
      // Without a `quit` hook the process sends SIGTERM to itself.
      if (config_.quit)
        config_.quit();
      else
        ::kill(::getpid(), SIGTERM);
      return;
    case ItemAction::Check:
    case ItemAction::Apply: break;
  }
  {
    std::lock_guard lock(mutex_);
    // A check or an apply already running (or one queued by a click a moment ago) takes this click too.
    if (state_.phase == UpdatePhase::Checking || state_.phase == UpdatePhase::Updating) return;
    // The phase changes and the action is sent under one lock, so a second click sees `Checking`
    // or `Updating` and cannot queue a second action.
    state_ = TrayUpdateState{action == ItemAction::Check ? UpdatePhase::Checking : UpdatePhase::Updating, {}};
    actions_.send(action == ItemAction::Check ? TrayAction::Check : TrayAction::Apply);
  }
  // Called after the lock is released, because `refresh()` takes `mutex_` itself.
  refresh();
}

TrayUpdateState Tray::update_state() {
  std::lock_guard lock(mutex_);
  return state_;
}

void Tray::set_update_state(TrayUpdateState state) {
  {
    std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  refresh();
}

void Tray::refresh() {
  // The refresher is copied under the lock and called outside it, so it never runs with `mutex_`
  // held.
  std::function<void()> refresher;
  {
    std::lock_guard lock(mutex_);
    refresher = refresher_;
  }
  if (refresher) refresher();
}

// Until this is called, `refresh()` does nothing.
void Tray::set_refresher(std::function<void()> refresher) {
  std::lock_guard lock(mutex_);
  refresher_ = std::move(refresher);
}

// A check with no URL fails with the manifest message. With a URL but no `check` hook it fails
// with the build message. A found update is stored, and the phase becomes `Idle` when it is newer
// (so `menu()` offers it) or `UpToDate` otherwise. An apply reads the pending update again at this
// point, not at the click.
boost::asio::awaitable<void> run_tray_action(std::shared_ptr<Tray> tray, TrayAction action) {
  const TrayUpdateHooks& hooks = tray->hooks();
  if (action == TrayAction::Check) {
    std::optional<std::string> url;
    if (hooks.manifest_url) url = hooks.manifest_url();
    std::expected<PendingUpdate, std::string> found = std::unexpected(std::string("no update manifest URL configured"));
    if (url && !hooks.check) found = std::unexpected(std::string("self-update is not available in this build"));
    if (url && hooks.check) {
      auto op = hooks.check(std::move(*url));
      found = co_await std::move(op);
    }
    if (!found) {
      LOG_WARN(kTrayLog, "tray update check failed: " + found.error());
      tray->set_update_state({UpdatePhase::Failed, found.error()});
      co_return;
    }
    bool newer = hooks.is_newer_than_current && hooks.is_newer_than_current(found->version);
    if (hooks.store_pending_update) hooks.store_pending_update(std::move(*found));
    tray->set_update_state({newer ? UpdatePhase::Idle : UpdatePhase::UpToDate, {}});
    co_return;
  }

  std::optional<PendingUpdate> pending;
  if (hooks.pending_update) pending = hooks.pending_update();
  if (!pending) {
    LOG_WARN(kTrayLog, "tray update apply failed: no pending update to apply");
    tray->set_update_state({UpdatePhase::Failed, "no pending update to apply"});
    co_return;
  }
  // The entry offered when the item was clicked may since have been replaced by a later check (the web app's) that
  // found nothing newer: installing it would put the same or an older build in place.
  if (!hooks.is_newer_than_current || !hooks.is_newer_than_current(pending->version)) {
    LOG_WARN(kTrayLog, "tray update apply failed: Already up to date — nothing to apply.",
             log::field("version", pending->version));
    tray->set_update_state({UpdatePhase::UpToDate, {}});
    co_return;
  }
  std::string failure = "self-update is not available in this build";
  if (hooks.apply) {
    auto op = hooks.apply(std::move(*pending));
    // Whatever `apply` yields is handled as failure text: it is logged and shown as `Failed`.
    failure = co_await std::move(op);
  }
  LOG_WARN(kTrayLog, "tray update apply failed: " + failure);
  tray->set_update_state({UpdatePhase::Failed, failure});
}

// The refresher is set before the wait, so no state change after the service starts misses it.
// Failure to start leaves the process running without a tray.
boost::asio::awaitable<void> tray_task(TrayConfig config, TrayUpdateHooks hooks) {
  auto action_channel = make_channel<TrayAction>();
  Receiver<TrayAction> actions = std::move(action_channel.second);
  std::string description = tool_tip_description(config.port, config.fingerprint);
  auto tray = std::make_shared<Tray>(std::move(config), std::move(hooks), std::move(action_channel.first));

  auto ready_channel = make_channel<std::expected<void, std::string>>();
  Sender<std::expected<void, std::string>> ready_tx = std::move(ready_channel.first);
  Receiver<std::expected<void, std::string>> ready_rx = std::move(ready_channel.second);
  TrayCallbacks callbacks{.menu = [tray] { return tray->menu(); },
                          .click = [tray](int id) { tray->click(id); },
                          .tool_tip_description = std::move(description)};
  auto service = std::make_unique<StatusNotifierService>(
      std::move(callbacks),
      [ready_tx](std::expected<void, std::string> outcome) { ready_tx.send(std::move(outcome)); });
  tray->set_refresher(service->refresher());
  auto outcome = co_await ready_rx.recv();
  // An empty `outcome` means the channel ended with no result.
  if (!outcome || !*outcome) {
    std::string why = outcome ? outcome->error() : std::string("the tray service ended");
    service.reset();
    LOG_WARN(kTrayLog, "system tray unavailable, continuing headless: " + why);
    co_return;
  }
  if (tray->hooks().on_pending_update_change)
    tray->hooks().on_pending_update_change([weak = std::weak_ptr<Tray>(tray)] {
      if (auto t = weak.lock()) t->refresh();
    });
  LOG_INFO(kTrayLog, "system tray icon active");

  // One action at a time; the service holds the tray and with it the sender, so this runs while the service does.
  while (auto action = co_await actions.recv()) co_await run_tray_action(tray, *action);
}

}  // namespace corvane::tray
