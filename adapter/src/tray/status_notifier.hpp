#pragma once
// The tray icon on the session D-Bus: a StatusNotifierItem (org.kde.StatusNotifierItem at /StatusNotifierItem)
// registered with the desktop's StatusNotifierWatcher, and its menu (com.canonical.dbusmenu at /MenuBar).
//
// sd-bus calls block, so the bus lives on a thread of its own and nothing else touches it: property reads, menu
// reads and clicks are answered there, calling back into the tray through `TrayCallbacks`. Any thread may ask for a
// refresh; the bus thread then bumps the menu's revision and says LayoutUpdated, and hosts read the menu again.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tray/tray_menu.hpp"

namespace corvane::tray {

struct TrayCallbacks {
  // The menu as it stands now; called on the bus thread.
  std::function<std::vector<MenuEntry>()> menu;
  // A click on an item; called on the bus thread.
  std::function<void(int id)> click;
  std::string tool_tip_description;
};

class StatusNotifierService {
 public:
  // Connects to the session bus, exports the item and its menu and registers with the watcher, all on the bus
  // thread; `ready` is called there once with the outcome. After a failure the thread has ended.
  StatusNotifierService(TrayCallbacks callbacks, std::function<void(std::expected<void, std::string>)> ready);
  ~StatusNotifierService();  // leaves the bus and joins the thread
  StatusNotifierService(const StatusNotifierService&) = delete;
  StatusNotifierService& operator=(const StatusNotifierService&) = delete;

  // Any thread: the menu changed.
  void refresh();
  // The same, as a callable that stays safe to call after the service is gone (it then does nothing).
  std::function<void()> refresher() const;

  struct Bus;
  struct Wake;

 private:
  void run(std::function<void(std::expected<void, std::string>)> ready);

  TrayCallbacks callbacks_;
  std::shared_ptr<Wake> wake_;
  std::thread thread_;
};

}  // namespace corvane::tray
