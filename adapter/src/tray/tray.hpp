#pragma once
// The tray: an icon with a small menu (the pairing address and code, each copied on a click; an item that checks
// for and applies updates; Quit) for as long as the service runs. Optional: without a tray host the service runs on
// headless and says so once.
//
// Two sides share the `Tray` object. The bus thread (status_notifier) reads the menu and delivers clicks; the tray
// task, on the service's executor, runs the checks and applies those clicks queue. Self-update itself is reached
// only through `TrayUpdateHooks`, which the application wires.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/channel.hpp"
#include "tray/tray_menu.hpp"

namespace corvane::tray {

// A pending update as the tray sees it: its version, and the entry itself, which only self-update reads.
struct PendingUpdate {
  std::string version;
  std::shared_ptr<const void> entry;
};

struct TrayUpdateHooks {
  // The update manifest URL, when one is configured (read under its lock).
  std::function<std::optional<std::string>()> manifest_url;
  // A copy of the pending update, when there is one (read under its lock).
  std::function<std::optional<PendingUpdate>()> pending_update;
  // Stores a found entry as the pending update, replacing any other.
  std::function<void(PendingUpdate)> store_pending_update;
  // Whether a version is newer than the running build's.
  std::function<bool(const std::string&)> is_newer_than_current;
  // The running build's version.
  std::string current_version;
  // Fetches the manifest; the entry found, or the failure's text.
  std::function<boost::asio::awaitable<std::expected<PendingUpdate, std::string>>(std::string manifest_url)> check;
  // Applies an entry. Returns only when that failed, with the failure's text (a success replaces the process).
  std::function<boost::asio::awaitable<std::string>(PendingUpdate)> apply;
  // Registers a callback run after every change of the pending update made elsewhere (a check from the web app),
  // so the menu follows it. May be empty when nothing else changes it.
  std::function<void(std::function<void()>)> on_pending_update_change;
};

struct TrayConfig {
  std::string fingerprint;
  std::string pairing_code;
  std::uint16_t port = 0;
  // What Quit does; empty: SIGTERM to this process, which stops it as a signal from outside would.
  std::function<void()> quit;
  // What a copy does; empty: the X11 clipboard.
  std::function<void(std::string)> copy;
};

enum class TrayAction { Check, Apply };

class Tray {
 public:
  Tray(TrayConfig config, TrayUpdateHooks hooks, Sender<TrayAction> actions);

  // The menu as it stands now (update values read at the call).
  std::vector<MenuEntry> menu();
  // A click on a menu item. Check and apply clicks are ignored while a check or an apply runs.
  void click(int id);

  TrayUpdateState update_state();
  void set_update_state(TrayUpdateState state);
  // The menu's inputs changed: the host is told to read it again.
  void refresh();
  void set_refresher(std::function<void()> refresher);

  const TrayConfig& config() const { return config_; }
  const TrayUpdateHooks& hooks() const { return hooks_; }

 private:
  const TrayConfig config_;
  const TrayUpdateHooks hooks_;
  std::mutex mutex_;
  TrayUpdateState state_;
  Sender<TrayAction> actions_;
  std::function<void()> refresher_;
};

// Runs one action of the tray task (a check or an apply) to its end, leaving the tray's update state as it ends.
boost::asio::awaitable<void> run_tray_action(std::shared_ptr<Tray> tray, TrayAction action);

// Starts the tray on the session bus and runs its actions until the service ends. Without a tray host it logs
// "system tray unavailable, continuing headless: {}" and returns.
boost::asio::awaitable<void> tray_task(TrayConfig config, TrayUpdateHooks hooks);

}  // namespace corvane::tray
