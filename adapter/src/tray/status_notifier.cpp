/*
 * Puts the tray icon and its menu on the session bus from a thread of its own. The constructor
 * starts `run()`, which connects, exports both vtables with a `Bus` on that thread's stack as
 * their user data, takes a per-process name, registers with the watcher and reports once through
 * `ready`. It then loops over `sd_bus_process()` and `poll()` on the bus descriptor and an
 * eventfd. Handlers ask `TrayCallbacks::menu` for the menu on every request, so nothing here
 * caches it. `refresh()`, `refresher()` and the destructor only set flags in the shared `Wake` and
 * poke its eventfd; the loop turns a refresh into a new revision and a LayoutUpdated signal.
 */
#include "tray/status_notifier.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "core/logging.hpp"

namespace corvane::tray {

namespace {

constexpr const char* kBusLog = "corvane_adapter::tray::linux";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// sd-bus reports failures as negative errno values while `errno` itself is positive; taking the
// absolute value lets both go to `strerror`.
std::string errno_text(int r) {
  return std::strerror(r < 0 ? -r : r);
}

}  // namespace

// What the bus thread's handlers reach through their user data.
struct StatusNotifierService::Bus {
  // Points at the service's `callbacks_`, which the destructor keeps alive until the bus thread
  // has been joined.
  const TrayCallbacks* callbacks = nullptr;
  sd_bus* bus = nullptr;
  // Starts at 1 and goes up by one per handled refresh; GetLayout and LayoutUpdated both carry it,
  // so a host can tell a layout it already has from a newer one.
  std::uint32_t revision = 1;
  // Set in `run()` before the first registration and sent again on each watcher restart.
  std::string name;  // the item's bus name, as registered with the watcher
};

namespace {

using Bus = StatusNotifierService::Bus;

// ---- org.kde.StatusNotifierItem ----

int item_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* userdata,
                  sd_bus_error*) {
  // One getter for every property in `kItemVtable`, picked by name; nothing in the answers changes
  // while the item exists, except the tool tip text that comes from the callbacks.
  auto* b = static_cast<Bus*>(userdata);
  std::string_view p = property;
  if (p == "Category") return sd_bus_message_append(reply, "s", "ApplicationStatus");
  if (p == "Id") return sd_bus_message_append(reply, "s", kTrayId);
  if (p == "Title") return sd_bus_message_append(reply, "s", kTrayTitle);
  if (p == "Status") return sd_bus_message_append(reply, "s", "Active");
  if (p == "WindowId") return sd_bus_message_append(reply, "i", 0);
  if (p == "IconName") return sd_bus_message_append(reply, "s", kTrayIcon);
  // These properties are left empty; the icon is given only by its theme name.
  if (p == "OverlayIconName" || p == "AttentionIconName" || p == "AttentionMovieName" || p == "IconThemePath")
    return sd_bus_message_append(reply, "s", "");
  // An `a(iiay)` with a count of 0 is an empty array: no pixel data is offered.
  if (p == "IconPixmap" || p == "OverlayIconPixmap" || p == "AttentionIconPixmap")
    return sd_bus_message_append(reply, "a(iiay)", 0);
  // True tells the host that a click should open the menu rather than call Activate.
  if (p == "ItemIsMenu") return sd_bus_message_append(reply, "b", 1);
  if (p == "Menu") return sd_bus_message_append(reply, "o", kMenuPath);
  // The tool tip is a struct of icon name, an empty pixmap array, the title and the description
  // text.
  if (p == "ToolTip") {
    int r = sd_bus_message_open_container(reply, 'r', "sa(iiay)ss");
    if (r < 0) return r;
    r = sd_bus_message_append(reply, "sa(iiay)ss", kTrayIcon, 0, kTrayTitle,
                              b->callbacks->tool_tip_description.c_str());
    if (r < 0) return r;
    return sd_bus_message_close_container(reply);
  }
  // Reached only for a name outside the vtable; `-ENOENT` makes sd-bus answer with an error.
  return -ENOENT;
}

// The host shows the menu on any click; the item itself has nothing to open.
int item_ignore(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "");
}

// Every property is registered as const, so sd-bus never expects a change signal for any of them.
const sd_bus_vtable kItemVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Category", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Id", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Title", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("WindowId", "i", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("OverlayIconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionIconPixmap", "a(iiay)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("AttentionMovieName", "s", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ToolTip", "(sa(iiay)ss)", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("ItemIsMenu", "b", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Menu", "o", item_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("Activate", "ii", "", item_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SecondaryActivate", "ii", "", item_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("ContextMenu", "ii", "", item_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Scroll", "is", "", item_ignore, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("NewTitle", "", 0),
    SD_BUS_SIGNAL("NewIcon", "", 0),
    SD_BUS_SIGNAL("NewAttentionIcon", "", 0),
    SD_BUS_SIGNAL("NewOverlayIcon", "", 0),
    SD_BUS_SIGNAL("NewToolTip", "", 0),
    SD_BUS_SIGNAL("NewStatus", "s", 0),
    SD_BUS_VTABLE_END};

// ---- com.canonical.dbusmenu ----

// Property names a host asked for; empty means all.
using Wanted = std::vector<std::string>;

// An empty request means every property; for `{"label"}`, `wanted(names, "type")` is false and the
// separator's type is left out.
bool wanted(const Wanted& names, std::string_view name) {
  return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

// `sd_bus_message_read_strv` hands over a fresh array and fresh strings; each is copied into `out`
// and then freed. On a read error `out` is left as it was.
int read_names(sd_bus_message* m, Wanted& out) {
  char** names = nullptr;
  int r = sd_bus_message_read_strv(m, &names);
  if (r < 0) return r;
  for (char** n = names; n && *n; ++n) {
    out.emplace_back(*n);
    std::free(*n);
  }
  std::free(names);
  return 0;
}

// Appends one `{sv}` entry whose variant holds a string.
int append_string_property(sd_bus_message* m, const char* name, const std::string& value) {
  return sd_bus_message_append(m, "{sv}", name, "s", value.c_str());
}

// The a{sv} of one item: only what differs from the protocol's defaults (a label-less separator, enabled, visible).
int append_item_properties(sd_bus_message* m, const MenuEntry& e, const Wanted& names) {
  // Each append is guarded by `wanted`, so a host asking only for `label` gets nothing about
  // enabled state or icons even for a disabled item.
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (e.separator) {
    if (wanted(names, "type") && (r = append_string_property(m, "type", "separator")) < 0) return r;
  } else {
    if (wanted(names, "label") && (r = append_string_property(m, "label", e.label)) < 0) return r;
    if (!e.enabled && wanted(names, "enabled") && (r = sd_bus_message_append(m, "{sv}", "enabled", "b", 0)) < 0)
      return r;
    if (!e.icon.empty() && wanted(names, "icon-name") && (r = append_string_property(m, "icon-name", e.icon)) < 0)
      return r;
  }
  return sd_bus_message_close_container(m);
}

// `children-display` = `submenu` tells the host the root has children to show.
int append_root_properties(sd_bus_message* m, const Wanted& names) {
  int r = sd_bus_message_open_container(m, 'a', "{sv}");
  if (r < 0) return r;
  if (wanted(names, "children-display") && (r = append_string_property(m, "children-display", "submenu")) < 0) return r;
  return sd_bus_message_close_container(m);
}

// (ia{sv}av) of an item, which has no children of its own.
int append_item_layout(sd_bus_message* m, const MenuEntry& e, const Wanted& names) {
  // Entries are flat, so every item's child array is appended empty (`av` with count 0).
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(m, "i", e.id)) < 0) return r;
  if ((r = append_item_properties(m, e, names)) < 0) return r;
  if ((r = sd_bus_message_append(m, "av", 0)) < 0) return r;
  return sd_bus_message_close_container(m);
}

// Linear search; the pointer points into `menu`, so it is valid only while that copy lives.
const MenuEntry* find_entry(const std::vector<MenuEntry>& menu, int id) {
  for (const auto& e : menu)
    if (e.id == id) return &e;
  return nullptr;
}

// Answers GetLayout(parent, depth, names) from a single call to `menu()`, so the whole reply
// describes one snapshot. Parent 0 is the root; any other id must name an entry, or the call fails
// with InvalidArgs. The reply is built by hand because its type nests containers; `fill` stops at
// the first failing append and the reply is unreferenced on every path.
int menu_get_layout(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* b = static_cast<Bus*>(userdata);
  std::int32_t parent = 0, depth = 0;
  int r = sd_bus_message_read(m, "ii", &parent, &depth);
  if (r < 0) return r;
  Wanted names;
  if ((r = read_names(m, names)) < 0) return r;
  auto menu = b->callbacks->menu();
  // A non-root parent gets only its own layout, with no children, since entries have none.
  const MenuEntry* item = parent == 0 ? nullptr : find_entry(menu, parent);
  if (parent != 0 && !item) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");

  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  auto fill = [&]() -> int {
    int r2 = sd_bus_message_append(reply, "u", b->revision);
    if (r2 < 0) return r2;
    if (item) return append_item_layout(reply, *item, names);
    if ((r2 = sd_bus_message_open_container(reply, 'r', "ia{sv}av")) < 0) return r2;
    if ((r2 = sd_bus_message_append(reply, "i", 0)) < 0) return r2;
    if ((r2 = append_root_properties(reply, names)) < 0) return r2;
    if ((r2 = sd_bus_message_open_container(reply, 'a', "v")) < 0) return r2;
    // Depth 0 asks for the root alone; any other depth, including -1 for all levels, gets every
    // entry, because the menu has only one level below the root.
    if (depth != 0) {
      for (const auto& e : menu) {
        if ((r2 = sd_bus_message_open_container(reply, 'v', "(ia{sv}av)")) < 0) return r2;
        if ((r2 = append_item_layout(reply, e, names)) < 0) return r2;
        if ((r2 = sd_bus_message_close_container(reply)) < 0) return r2;
      }
    }
    if ((r2 = sd_bus_message_close_container(reply)) < 0) return r2;
    return sd_bus_message_close_container(reply);
  };
  r = fill();
  // A null bus makes `sd_bus_send` use the bus the reply belongs to; the handler then returns the
  // send's result.
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Answers GetGroupProperties(ids, names) from one `menu()` snapshot. An empty id list means every
// entry; ids with no entry are skipped without error, and the answer follows menu order, not
// request order. For ids `{3, 99}` only entry 3 is returned.
int menu_get_group_properties(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* b = static_cast<Bus*>(userdata);
  const void* ids_data = nullptr;
  size_t ids_size = 0;
  int r = sd_bus_message_read_array(m, 'i', &ids_data, &ids_size);
  if (r < 0) return r;
  // The array's bytes point into the message, so they are copied; the copy is skipped for an empty
  // array, where the data pointer need not point anywhere.
  std::vector<std::int32_t> ids(ids_size / sizeof(std::int32_t));
  if (ids_size) std::memcpy(ids.data(), ids_data, ids.size() * sizeof(std::int32_t));
  Wanted names;
  if ((r = read_names(m, names)) < 0) return r;
  auto menu = b->callbacks->menu();

  sd_bus_message* reply = nullptr;
  if ((r = sd_bus_message_new_method_return(m, &reply)) < 0) return r;
  auto fill = [&]() -> int {
    int r2 = sd_bus_message_open_container(reply, 'a', "(ia{sv})");
    if (r2 < 0) return r2;
    for (const auto& e : menu) {
      if (!ids.empty() && std::find(ids.begin(), ids.end(), e.id) == ids.end()) continue;
      if ((r2 = sd_bus_message_open_container(reply, 'r', "ia{sv}")) < 0) return r2;
      if ((r2 = sd_bus_message_append(reply, "i", e.id)) < 0) return r2;
      if ((r2 = append_item_properties(reply, e, names)) < 0) return r2;
      if ((r2 = sd_bus_message_close_container(reply)) < 0) return r2;
    }
    return sd_bus_message_close_container(reply);
  };
  r = fill();
  if (r >= 0) r = sd_bus_send(nullptr, reply, nullptr);
  sd_bus_message_unref(reply);
  return r;
}

// Offers only what `append_item_properties` could send, except that `enabled` is answered for
// every non-separator, true or false. `label` on a separator or `icon-name` on an item without an
// icon fails with InvalidArgs.
int menu_get_property(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* b = static_cast<Bus*>(userdata);
  std::int32_t id = 0;
  const char* name = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &name);
  if (r < 0) return r;
  auto menu = b->callbacks->menu();
  const MenuEntry* e = find_entry(menu, id);
  if (!e) return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such menu item");
  std::string_view n = name;
  if (n == "label" && !e->separator) return sd_bus_reply_method_return(m, "v", "s", e->label.c_str());
  if (n == "type" && e->separator) return sd_bus_reply_method_return(m, "v", "s", "separator");
  if (n == "enabled" && !e->separator) return sd_bus_reply_method_return(m, "v", "b", e->enabled ? 1 : 0);
  if (n == "icon-name" && !e->icon.empty()) return sd_bus_reply_method_return(m, "v", "s", e->icon.c_str());
  return sd_bus_error_set(error, SD_BUS_ERROR_INVALID_ARGS, "no such property");
}

// Only `clicked` reaches the tray; any other event name is ignored.
void handle_event(Bus* b, std::int32_t id, std::string_view event) {
  if (event == "clicked") b->callbacks->click(id);
}

// Reads the id and event name, skips the event's variant data and timestamp, and answers before
// acting.
int menu_event(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* b = static_cast<Bus*>(userdata);
  std::int32_t id = 0;
  const char* event = nullptr;
  int r = sd_bus_message_read(m, "is", &id, &event);
  if (r < 0) return r;
  std::string event_id = event;  // the message is read on; the text would not survive it
  if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
  // Answer first: a click may take the clipboard, and the host should not wait on that.
  r = sd_bus_reply_method_return(m, "");
  handle_event(b, id, event_id);
  return r;
}

// Collects every (id, event) pair first, copying the names because the message is read on. The
// loop ends when `enter_container` returns 0 at the end of the array, or on an error, which is
// returned. The reply goes out before any click is handled.
int menu_event_group(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* b = static_cast<Bus*>(userdata);
  std::vector<std::pair<std::int32_t, std::string>> events;
  int r = sd_bus_message_enter_container(m, 'a', "(isvu)");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "isvu")) > 0) {
    std::int32_t id = 0;
    const char* event = nullptr;
    if ((r = sd_bus_message_read(m, "is", &id, &event)) < 0) return r;
    events.emplace_back(id, event);
    if ((r = sd_bus_message_skip(m, "vu")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  if (r < 0) return r;
  if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  // An empty `ai` reports no id as unknown, even for ids with no entry.
  r = sd_bus_reply_method_return(m, "ai", 0);
  for (const auto& [id, event] : events) handle_event(b, id, event);
  return r;
}

int menu_about_to_show(sd_bus_message* m, void*, sd_bus_error*) {
  // The layout is always current (every change is announced), so nothing needs refreshing before showing.
  return sd_bus_reply_method_return(m, "b", 0);
}

// Two empty arrays: no menu needs updating and no id is unknown.
int menu_about_to_show_group(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "aiai", 0, 0);
}

// Fixed answers: dbusmenu version 3, left to right, normal status and no extra icon paths.
int menu_property(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void*,
                  sd_bus_error*) {
  std::string_view p = property;
  if (p == "Version") return sd_bus_message_append(reply, "u", 3u);
  if (p == "TextDirection") return sd_bus_message_append(reply, "s", "ltr");
  if (p == "Status") return sd_bus_message_append(reply, "s", "normal");
  if (p == "IconThemePath") return sd_bus_message_append(reply, "as", 0);
  return -ENOENT;
}

const sd_bus_vtable kMenuVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("Version", "u", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("TextDirection", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("Status", "s", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_PROPERTY("IconThemePath", "as", menu_property, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_METHOD("GetLayout", "iias", "u(ia{sv}av)", menu_get_layout, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetGroupProperties", "aias", "a(ia{sv})", menu_get_group_properties, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetProperty", "is", "v", menu_get_property, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Event", "isvu", "", menu_event, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("EventGroup", "a(isvu)", "ai", menu_event_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShow", "i", "b", menu_about_to_show, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("AboutToShowGroup", "ai", "aiai", menu_about_to_show_group, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("ItemsPropertiesUpdated", "a(ia{sv})a(ias)", 0),
    SD_BUS_SIGNAL("LayoutUpdated", "ui", 0),
    SD_BUS_SIGNAL("ItemActivationRequested", "iu", 0),
    SD_BUS_VTABLE_END};

// A tray host that restarts (a desktop shell after a crash) starts with no items: register with its new watcher.
int on_watcher_owner_changed(sd_bus_message* m, void* userdata, sd_bus_error*) {
  // NameOwnerChanged carries (name, old owner, new owner). An empty new owner means the watcher
  // went away, so there is nothing to register with yet. Returning 0 on every path, read errors
  // included, keeps the match in place.
  auto* b = static_cast<Bus*>(userdata);
  const char* name = nullptr;
  const char* old_owner = nullptr;
  const char* new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  // The match already filters on arg0; checking the name again keeps other signals out if they
  // arrive anyway.
  if (std::string_view(name) != kWatcherName || !new_owner || !*new_owner) return 0;
  // Asynchronous with no reply callback, because this handler runs inside `sd_bus_process()` on
  // the bus thread. Only a failure to queue the call is seen here.
  int r = sd_bus_call_method_async(b->bus, nullptr, kWatcherName, kWatcherPath, kWatcherName,
                                   "RegisterStatusNotifierItem", nullptr, nullptr, "s", b->name.c_str());
  if (r < 0)
    LOG_WARN(kBusLog, "couldn't register the tray icon with the new tray host", log::field("error", errno_text(r)));
  else
    LOG_INFO(kBusLog, "tray host restarted; tray icon registered again");
  return 0;
}

// Milliseconds until sd-bus's next deadline, for poll(); -1 for none.
int poll_timeout(sd_bus* bus) {
  // `sd_bus_get_timeout` gives an absolute `CLOCK_MONOTONIC` time in microseconds, with
  // `UINT64_MAX` meaning no deadline.
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return -1;
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  std::uint64_t now_us =
      static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
  if (until <= now_us) return 0;
  // Rounds up so `poll()` never wakes just before the deadline and spins: 1500 µs left gives (1500
  // + 999) / 1000 = 2 ms. Capped at `INT_MAX` for `poll()`'s argument.
  return static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, INT_MAX));
}

}  // namespace

// How other threads reach the bus thread: flags, and an eventfd that wakes its poll().
struct StatusNotifierService::Wake {
  // Non-blocking, so the drain in `run()` never blocks. A negative value means creation failed;
  // `run()` checks for it first and reports it through `ready`.
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // `stop` ends the loop in `run()`; `refresh` asks for one LayoutUpdated, and several requests
  // before the loop sees it count as one.
  std::atomic<bool> stop{false};
  std::atomic<bool> refresh{false};

  ~Wake() {
    if (fd >= 0) ::close(fd);
  }
  // Adds 1 to the eventfd counter, making it readable so `poll()` returns. The write's result is
  // ignored: the flag set before the poke is still read on the next pass through the loop.
  void poke() {
    std::uint64_t one = 1;
    if (fd >= 0) {
      [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
    }
  }
};

// `callbacks_` and `wake_` are set before the thread starts in the body, because `run()` uses both
// at once.
StatusNotifierService::StatusNotifierService(TrayCallbacks callbacks,
                                             std::function<void(std::expected<void, std::string>)> ready)
    : callbacks_(std::move(callbacks)), wake_(std::make_shared<Wake>()) {
  thread_ = std::thread([this, ready = std::move(ready)]() mutable { run(std::move(ready)); });
}

// Setting `stop` before the poke means the woken loop sees it. Joining before the members are
// destroyed matters because the thread's `Bus` points at `callbacks_`. After a failed start the
// thread has already ended and `join` only reaps it.
StatusNotifierService::~StatusNotifierService() {
  wake_->stop.store(true);
  wake_->poke();
  if (thread_.joinable()) thread_.join();
}

void StatusNotifierService::refresh() {
  wake_->refresh.store(true);
  wake_->poke();
}

std::function<void()> StatusNotifierService::refresher() const {
  // Captures the shared `Wake`, not `this`. Once the service is gone, the call only sets a flag
  // and writes to an eventfd that no thread reads.
  return [wake = wake_] {
    wake->refresh.store(true);
    wake->poke();
  };
}

// Calls `ready` exactly once on every path, before the loop starts. `b` lives on this thread's
// stack; its address is the user data of both vtables and the match, which holds because
// `close_bus()` drops the slots and the bus before `run()` returns.
void StatusNotifierService::run(std::function<void(std::expected<void, std::string>)> ready) {
  const int wake_fd = wake_->fd;
  if (wake_fd < 0) {
    ready(std::unexpected("cannot create an event descriptor: " + errno_text(errno)));
    return;
  }
  Bus b;
  b.callbacks = &callbacks_;
  sd_bus_slot* item_slot = nullptr;
  sd_bus_slot* menu_slot = nullptr;
  sd_bus_slot* watcher_slot = nullptr;
  // Slots go before the bus that owns them; `sd_bus_slot_unref` takes null. Flushing first sends
  // anything still queued before the connection closes.
  auto close_bus = [&] {
    sd_bus_slot_unref(watcher_slot);
    sd_bus_slot_unref(menu_slot);
    sd_bus_slot_unref(item_slot);
    if (b.bus) sd_bus_flush_close_unref(b.bus);
    b.bus = nullptr;
  };

  int r = sd_bus_open_user(&b.bus);
  if (r < 0) {
    b.bus = nullptr;
    ready(std::unexpected("cannot connect to the session bus: " + errno_text(r)));
    return;
  }
  if ((r = sd_bus_add_object_vtable(b.bus, &item_slot, kItemPath, kItemInterface, kItemVtable, &b)) < 0 ||
      (r = sd_bus_add_object_vtable(b.bus, &menu_slot, kMenuPath, kMenuInterface, kMenuVtable, &b)) < 0) {
    close_bus();
    ready(std::unexpected("cannot export the tray item: " + errno_text(r)));
    return;
  }
  // One item per process: for pid 4242 the name is `org.kde.StatusNotifierItem-4242-1`.
  b.name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  const std::string& name = b.name;
  // Flags 0 means no queueing and no taking over, so a name already owned elsewhere fails here.
  if ((r = sd_bus_request_name(b.bus, name.c_str(), 0)) < 0) {
    close_bus();
    ready(std::unexpected("cannot own " + name + " on the session bus: " + errno_text(r)));
    return;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  // A blocking call, made before the loop exists. It fails when no watcher owns its name, and then
  // there is nowhere to show the icon.
  r = sd_bus_call_method(b.bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem", &error, nullptr,
                         "s", name.c_str());
  if (r < 0) {
    // The watcher's own error message, when it gave one, says more than the errno text.
    std::string why = error.message ? error.message : errno_text(r);
    sd_bus_error_free(&error);
    close_bus();
    ready(std::unexpected("no StatusNotifierWatcher took the item: " + why));
    return;
  }
  sd_bus_error_free(&error);
  // Without it the icon is lost for good when the tray host restarts; the icon itself still works, so go on.
  r = sd_bus_add_match(
      b.bus, &watcher_slot,
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.kde.StatusNotifierWatcher'",
      on_watcher_owner_changed, &b);
  if (r < 0) LOG_WARN(kBusLog, "couldn't watch for tray host restarts", log::field("error", errno_text(r)));
  // Handlers run only inside `sd_bus_process()` below, so no bus request reaches the callbacks
  // before `ready` has been called.
  ready({});

  while (!wake_->stop.load()) {
    // `sd_bus_process` handles one message per call and returns 0 once nothing is left, so this
    // drains everything already read.
    for (;;) {
      r = sd_bus_process(b.bus, nullptr);
      if (r <= 0) break;
    }
    // A negative result means the connection is lost. `ready` has already reported success, so the
    // loss is only logged.
    if (r < 0) {
      LOG_WARN(kBusLog, "the session bus connection ended; the tray icon is gone", log::field("error", errno_text(r)));
      break;
    }
    // `exchange` clears the request and reads it in one step: three `refresh()` calls before this
    // point raise the revision by one and emit one signal.
    if (wake_->refresh.exchange(false)) {
      ++b.revision;
      sd_bus_emit_signal(b.bus, kMenuPath, kMenuInterface, "LayoutUpdated", "ui", b.revision, 0);
      sd_bus_flush(b.bus);
      continue;  // the signal may have brought replies in; process before sleeping
    }
    // Waits for whatever sd-bus needs on its descriptor, or for a poke on the eventfd.
    pollfd fds[2] = {{sd_bus_get_fd(b.bus), static_cast<short>(sd_bus_get_events(b.bus)), 0}, {wake_fd, POLLIN, 0}};
    int timeout = poll_timeout(b.bus);
    // A signal's interruption (`EINTR`) just runs the loop again; any other `poll()` error ends
    // it.
    if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
    // Reading resets the eventfd counter to 0, so the next `poll()` can block again.
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto n = ::read(wake_fd, &count, sizeof count);
    }
  }
  close_bus();
}

}  // namespace corvane::tray
