// The tray on a real (private) session bus, read and clicked the way a tray host does, through busctl.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <mutex>
#include <thread>

#include "env_guard.hpp"
#include "kit/desktop.hpp"
#include "tray/tray.hpp"

namespace corvane::tray {

namespace tray_bus_test {

using namespace std::chrono_literals;
using corvane::testing::SessionBus;
using corvane::testing::TrayHost;

// Polls every 10 ms until the condition holds or the timeout passes, and returns whether it held,
// so a test can assert on it instead of hanging. The condition is checked before the deadline, so
// one that is already true returns true even with a zero timeout.
template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Self-update held by the test: a check waits until the test hands it its result.
struct HeldUpdate {
  std::mutex mutex;
  // Set by default, so the update item starts as a clickable "Check for Updates"; a test resets it
  // to get the not-configured state.
  std::optional<std::string> url = "http://127.0.0.1:1/m";
  std::optional<PendingUpdate> pending;
  std::function<void()> on_change;
  // Counts how often held_check was entered. It is atomic because the tray's io thread increments
  // it while the test thread reads it.
  std::atomic<int> checks{0};
  // The test sends on first, and each held check waits on second for exactly one result.
  std::pair<Sender<std::expected<PendingUpdate, std::string>>, Receiver<std::expected<PendingUpdate, std::string>>>
      results = make_channel<std::expected<PendingUpdate, std::string>>();

  // Stands in for another component replacing the pending entry. The entry is stored under the
  // lock, but the tray's callback is called after the lock is released, because a callback that
  // reads back through pending_update would try to take the same non-recursive mutex.
  void set_pending_elsewhere(std::string version) {
    std::function<void()> cb;
    {
      std::lock_guard l(mutex);
      pending = PendingUpdate{std::move(version), nullptr};
      cb = on_change;
    }
    if (cb) cb();
  }
};

// Records that a check started, then stays suspended until the test sends a result. This lets a
// test hold the tray in its Checking state as long as it needs. If recv yields no value, the check
// ends with the error "test over" rather than dereferencing an empty result.
boost::asio::awaitable<std::expected<PendingUpdate, std::string>> held_check(std::shared_ptr<HeldUpdate> u,
                                                                             std::string) {
  ++u->checks;
  auto result = co_await u->results.second.recv();
  if (!result) co_return std::unexpected(std::string("test over"));
  co_return std::move(*result);
}

// Every accessor takes the shared HeldUpdate's mutex, because the tray calls these hooks from its
// own thread. apply is left unset here.
TrayUpdateHooks held_hooks(std::shared_ptr<HeldUpdate> u) {
  TrayUpdateHooks h;
  h.current_version = "0.1.0";
  h.manifest_url = [u] {
    std::lock_guard l(u->mutex);
    return u->url;
  };
  h.pending_update = [u] {
    std::lock_guard l(u->mutex);
    return u->pending;
  };
  h.store_pending_update = [u](PendingUpdate p) {
    std::lock_guard l(u->mutex);
    u->pending = std::move(p);
  };
  // Only "0.2.0" counts as newer, so a pending "0.1.0" turns the item back to "Check for Updates".
  h.is_newer_than_current = [](const std::string& v) { return v == "0.2.0"; };
  h.check = [u](std::string url) { return held_check(u, std::move(url)); };
  h.on_pending_update_change = [u](std::function<void()> cb) {
    std::lock_guard l(u->mutex);
    u->on_change = std::move(cb);
  };
  return h;
}

// ended is set only when tray_task returns on its own. If the io_context is stopped first, the
// coroutine never resumes and ended stays false.
boost::asio::awaitable<void> run_and_mark(TrayConfig config, TrayUpdateHooks hooks,
                                          std::shared_ptr<std::atomic<bool>> ended) {
  co_await tray_task(std::move(config), std::move(hooks));
  ended->store(true);
}

// tray_task on an io_context of its own; stopping it ends the task and with it the bus thread.
struct RunningTray {
  boost::asio::io_context io;
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  RunningTray(TrayConfig config, TrayUpdateHooks hooks) {
    // The task is spawned before the thread starts, so io.run() has work from its first call.
    boost::asio::co_spawn(boost::asio::make_strand(io), run_and_mark(std::move(config), std::move(hooks), ended),
                          boost::asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  // io.stop() has to come before join: while tray_task is alive, io.run() would not return, and
  // join would wait forever.
  ~RunningTray() {
    io.stop();
    thread.join();
  }
};

// The copy and quit callbacks run on the tray's thread, so copies is guarded by the mutex and
// quits is atomic.
struct Clicks {
  std::mutex mutex;
  std::vector<std::string> copies;
  std::atomic<int> quits{0};
};

TrayConfig config_for(std::shared_ptr<Clicks> clicks) {
  TrayConfig config{.fingerprint = "12:34:AB", .pairing_code = "the-code", .port = 40123};
  config.copy = [clicks](std::string text) {
    std::lock_guard l(clicks->mutex);
    clicks->copies.push_back(std::move(text));
  };
  config.quit = [clicks] { ++clicks->quits; };
  return config;
}

// A nonzero busctl exit throws here, so a failed call is reported as such instead of as a parse
// error on empty output.
boost::json::value busctl_json(const SessionBus& bus, const std::string& args) {
  int status = 0;
  auto out = bus.busctl("--json=short " + args, &status);
  if (status != 0) throw std::runtime_error("busctl " + args + " failed");
  return boost::json::parse(out);
}

std::string property(const SessionBus& bus, const std::string& item, const std::string& path, const std::string& iface,
                     const std::string& name) {
  // Returns the whole {"type":...,"data":...} object as text, so a test compares type and value in
  // one string.
  return boost::json::serialize(busctl_json(bus, "get-property " + item + " " + path + " " + iface + " " + name));
}

// Holds the layout revision and only the root's direct children, each with its properties
// flattened by plain_properties.
struct Layout {
  std::uint32_t revision = 0;
  // id -> the item's properties as JSON text of {"name": value}
  std::vector<std::pair<int, boost::json::object>> items;
  // Returns "" both when the id is absent and when the entry has no label, such as a separator.
  std::string label(int id) const {
    for (const auto& [i, props] : items)
      if (i == id && props.contains("label")) return std::string(props.at("label").as_string());
    return "";
  }
  // Returns nullptr for an unknown id. The tests dereference it only after asserting that there
  // are six entries.
  const boost::json::object* props(int id) const {
    for (const auto& [i, p] : items)
      if (i == id) return &p;
    return nullptr;
  }
};

// Drops busctl's type wrapper; for example {"label":{"type":"s","data":"Quit"}} becomes
// {"label":"Quit"}.
boost::json::object plain_properties(const boost::json::value& dict) {
  // busctl writes a{sv} as {"name": {"type": "s", "data": value}}
  boost::json::object out;
  for (const auto& [k, v] : dict.as_object()) out[k] = v.as_object().at("data");
  return out;
}

Layout get_layout(const SessionBus& bus, const std::string& item) {
  // GetLayout takes parent id 0 (the root), recursion depth 10 and an empty property-name list,
  // which under dbusmenu asks for every property. The reply data is [revision, [id, props,
  // children]].
  auto v = busctl_json(bus, "call " + item + " /MenuBar com.canonical.dbusmenu GetLayout iias 0 10 0");
  const auto& data = v.as_object().at("data").as_array();
  Layout layout;
  layout.revision = static_cast<std::uint32_t>(data.at(0).to_number<std::int64_t>());
  const auto& root = data.at(1).as_array();
  // The root of the returned tree must be id 0, the parent that was asked for.
  EXPECT_EQ(root.at(0).to_number<int>(), 0);
  for (const auto& child : root.at(2).as_array()) {
    // Each child arrives as a variant whose "data" is [id, properties, children]; grandchildren
    // are ignored.
    const auto& c = child.as_object().at("data").as_array();
    layout.items.emplace_back(c.at(0).to_number<int>(), plain_properties(c.at(1)));
  }
  return layout;
}

// Event's isvu arguments are the item id, the event "clicked", an empty string variant and
// timestamp 0. Only busctl's exit status is checked here, because the tray acts on the click
// asynchronously and the tests poll for the effect.
void click(const SessionBus& bus, const std::string& item, int id) {
  int status = 0;
  bus.busctl("call " + item + " /MenuBar com.canonical.dbusmenu Event isvu " + std::to_string(id) + " clicked s '' 0",
             &status);
  EXPECT_EQ(status, 0);
}

// The tests stay in the file's namespace: its helpers are found without a using-directive that would reach
// into the next file of a unity batch.

TEST(TrayBus, ItemRegistersWithItsPropertiesAndMenu) {
  // The declaration order matters. The environment variable must point at the private bus before
  // RunningTray starts the task, and since members are destroyed in reverse order, the tray stops
  // before the env guard, the host and the bus go away.
  SessionBus bus;
  TrayHost host(bus);
  corvane::testing::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto update = std::make_shared<HeldUpdate>();
  // With no manifest URL, entry 4 must come out disabled as "Auto-update not configured".
  update->url.reset();
  RunningTray tray(config_for(std::make_shared<Clicks>()), held_hooks(update));
  auto item = host.registered_item();
  ASSERT_TRUE(item);
  // The expected name is built from this process's id and instance number 1.
  EXPECT_EQ(*item, "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1");

  auto get = [&](const std::string& name) {
    return property(bus, *item, "/StatusNotifierItem", "org.kde.StatusNotifierItem", name);
  };
  EXPECT_EQ(get("Id"), R"({"type":"s","data":"corvane-adapter"})");
  EXPECT_EQ(get("Title"), R"({"type":"s","data":"Corvane Adapter"})");
  EXPECT_EQ(get("IconName"), R"({"type":"s","data":"folder-remote"})");
  EXPECT_EQ(get("Status"), R"({"type":"s","data":"Active"})");
  EXPECT_EQ(get("Menu"), R"({"type":"o","data":"/MenuBar"})");
  EXPECT_EQ(
      get("ToolTip"),
      R"J({"type":"(sa(iiay)ss)","data":["folder-remote",[],"Corvane Adapter","Running on port 40123 — 12:34:AB"]})J");
  // The menu object must report dbusmenu protocol version 3.
  EXPECT_EQ(property(bus, *item, "/MenuBar", "com.canonical.dbusmenu", "Version"), R"({"type":"u","data":3})");

  auto layout = get_layout(bus, *item);
  // There are six top-level entries, with ids 1 to 6 and separators at 3 and 5.
  ASSERT_EQ(layout.items.size(), 6u);
  std::vector<int> ids;
  for (const auto& [id, p] : layout.items) ids.push_back(id);
  EXPECT_EQ(ids, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(layout.label(1), "Local pairing: 127.0.0.1:40123");
  EXPECT_EQ(layout.label(2), "Pairing code: the-code");
  EXPECT_EQ(boost::json::serialize(*layout.props(3)), R"({"type":"separator"})");
  // Only this entry carries an "enabled" key; the other entries leave it out.
  EXPECT_EQ(boost::json::serialize(*layout.props(4)), R"({"label":"Auto-update not configured","enabled":false})");
  EXPECT_EQ(boost::json::serialize(*layout.props(5)), R"({"type":"separator"})");
  EXPECT_EQ(boost::json::serialize(*layout.props(6)), R"({"label":"Quit","icon-name":"application-exit"})");
}

TEST(TrayBus, ClicksActAndEveryChangeIsAnnouncedWithANewRevision) {
  SessionBus bus;
  TrayHost host(bus);
  corvane::testing::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  auto update = std::make_shared<HeldUpdate>();
  auto clicks = std::make_shared<Clicks>();
  RunningTray tray(config_for(clicks), held_hooks(update));
  auto item = host.registered_item();
  ASSERT_TRUE(item);
  // The manifest URL is left set in this test, so entry 4 starts out clickable.
  auto start = get_layout(bus, *item);
  EXPECT_EQ(start.label(4), "Check for Updates");

  // The revision a host last heard of must be the one GetLayout answers with, and grow with every change.
  std::uint32_t last = start.revision;
  // Waits until the host has heard the given number of layout announcements in total, then fetches
  // the layout. The revision must be strictly greater than the last one seen, and the latest
  // "layout" line the host recorded must name that same revision with parent 0.
  auto next_layout = [&](std::size_t announcements) {
    EXPECT_TRUE(host.wait_for_count("layout ", announcements));
    auto layout = get_layout(bus, *item);
    EXPECT_GT(layout.revision, last);
    last = layout.revision;
    auto lines = host.lines();
    std::string heard;
    for (const auto& l : lines)
      if (l.starts_with("layout ")) heard = l;
    EXPECT_TRUE(heard.starts_with("layout " + std::to_string(layout.revision) + " 0 "));
    return layout;
  };

  // The second click arrives while the first check is still held, so it must neither start a
  // second check nor cause a second announcement.
  click(bus, *item, 4);
  click(bus, *item, 4);
  EXPECT_EQ(next_layout(1).label(4), "Checking for updates…");
  // The check coroutine must be entered exactly once, and then stays parked in held_check.
  ASSERT_TRUE(eventually([&] { return update->checks.load() == 1; }));

  // Releasing the held check lets the tray store the entry, and because 0.2.0 counts as newer, it
  // offers the update.
  update->results.first.send(PendingUpdate{"0.2.0", nullptr});
  // This polls the label first because the layout can change before the second announcement is
  // recorded.
  ASSERT_TRUE(eventually([&] { return get_layout(bus, *item).label(4) == "Update to v0.2.0 and restart"; }));
  auto offered = next_layout(2);
  EXPECT_EQ(boost::json::serialize(*offered.props(4)),
            R"({"label":"Update to v0.2.0 and restart","icon-name":"software-update-available"})");
  EXPECT_EQ(update->checks.load(), 1);  // the second click was taken by the first

  // A check made elsewhere replaces the pending entry with one that is not newer: the menu follows at once.
  update->set_pending_elsewhere("0.1.0");
  EXPECT_EQ(next_layout(3).label(4), "Check for Updates");
  // "0.2.0" counts as newer again, so the offer comes back with a fourth announcement.
  update->set_pending_elsewhere("0.2.0");
  EXPECT_EQ(next_layout(4).label(4), "Update to v0.2.0 and restart");

  // Entries 1 and 2 copy the address and the code, while separator 3 does nothing. Waiting for
  // exactly two copies shows the separator click added none.
  click(bus, *item, 1);
  click(bus, *item, 2);
  click(bus, *item, 3);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard l(clicks->mutex);
    return clicks->copies.size() == 2;
  }));
  {
    std::lock_guard l(clicks->mutex);
    EXPECT_EQ(clicks->copies, (std::vector<std::string>{"127.0.0.1:40123", "the-code"}));
  }
  // Entry 6 quits; this is polled because the click is handled on the tray's thread.
  click(bus, *item, 6);
  EXPECT_TRUE(eventually([&] { return clicks->quits.load() == 1; }));
}

// Once the first host is gone and a new one appears on the same bus, the tray must register again
// under the same name and still serve its full menu.
TEST(TrayBus, ItemRegistersAgainWithATrayHostThatComesBack) {
  SessionBus bus;
  std::optional<TrayHost> host;
  host.emplace(bus);
  corvane::testing::EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", bus.address());
  RunningTray tray(config_for(std::make_shared<Clicks>()), held_hooks(std::make_shared<HeldUpdate>()));
  auto first = host->registered_item();
  ASSERT_TRUE(first);
  // Resetting the optional destroys the first host before the second is built on the same bus.
  host.reset();
  host.emplace(bus);
  EXPECT_EQ(host->registered_item(), first);
  EXPECT_EQ(get_layout(bus, *first).items.size(), 6u);
}

TEST(TrayBus, WithoutATrayHostOrABusTheTaskEndsAndNothingIsRegistered) {
  SessionBus bus;
  // The first pass runs on a bus where no tray host is running, and the second on an address where
  // no bus exists. In both cases the task must end on its own.
  for (bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "bus without a watcher" : "no bus");
    corvane::testing::EnvGuard env;
    // This path points at a socket that does not exist, so connecting to the bus fails.
    env.set("DBUS_SESSION_BUS_ADDRESS", with_bus ? bus.address() : "unix:path=/nonexistent/corvane-no-bus");
    RunningTray tray(config_for(std::make_shared<Clicks>()), held_hooks(std::make_shared<HeldUpdate>()));
    EXPECT_TRUE(eventually([&] { return tray.ended->load(); }));
  }
  int status = 0;
  // After both passes, the bus must hold no StatusNotifierItem name left behind by the first pass.
  auto names = bus.busctl("list --no-legend", &status);
  EXPECT_EQ(names.find("StatusNotifierItem"), std::string::npos);
}

}  // namespace tray_bus_test

}  // namespace corvane::tray
