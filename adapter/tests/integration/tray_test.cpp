// The tray of the real Adapter: its item on a private session bus with a stand-in tray host, its clipboard on a
// private X display, and the Adapter going on headless where either is missing.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <thread>

#include "kit/adapter_process.hpp"
#include "kit/desktop.hpp"
#include "kit/rpc_client.hpp"
#include "kit/update_peer.hpp"
#include "kit/update_signing.hpp"

namespace corvane::testing {

namespace tray_integration_test {

template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout = 20s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The menu's items as busctl reads them: id -> {"label": …, "enabled": …, …}.
std::map<int, boost::json::object> menu_items(const SessionBus& bus, const std::string& item) {
  int status = 0;
  // Asks for the layout under the root id 0, up to 10 levels deep, with an empty property list so
  // that every property comes back.
  auto out =
      bus.busctl("--json=short call " + item + " /MenuBar com.canonical.dbusmenu GetLayout iias 0 10 0", &status);
  std::map<int, boost::json::object> items;
  // A failed call gives an empty map, so callers see a missing label or a wrong size instead of a
  // parse exception.
  if (status != 0) return items;
  auto v = boost::json::parse(out);
  // The reply's data is [revision, [id, props, children]]; element 2 of the root layout is its
  // children, each wrapped as a variant whose data is again [id, props, children].
  for (const auto& child : v.at("data").at(1).at(2).as_array()) {
    const auto& c = child.at("data").as_array();
    boost::json::object props;
    // Each property value is itself a variant, so only its "data" part is kept.
    for (const auto& [k, p] : c.at(1).as_object()) props[k] = p.at("data");
    items[c.at(0).to_number<int>()] = props;
  }
  return items;
}

std::string label(const SessionBus& bus, const std::string& item, int id) {
  auto items = menu_items(bus, item);
  auto it = items.find(id);
  // A missing item or one without a label gives "", which never equals an expected label, so
  // polling with eventually keeps trying.
  if (it == items.end() || !it->second.contains("label")) return "";
  return std::string(it->second.at("label").as_string());
}

void click(const SessionBus& bus, const std::string& item, int id) {
  int status = 0;
  // Sends a "clicked" event for the id with an empty string variant as data and timestamp 0.
  bus.busctl("call " + item + " /MenuBar com.canonical.dbusmenu Event isvu " + std::to_string(id) + " clicked s '' 0",
             &status);
  EXPECT_EQ(status, 0);
}

AdapterOptions desktop_options(const SessionBus* bus, const XDisplay* display) {
  AdapterOptions o;
  // A null bus or display adds no entry for that variable, which is how the headless cases are
  // built.
  if (bus) o.env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
  if (display) o.env["DISPLAY"] = display->name();
  // A manifest server that refuses at once: a check fails quickly and without leaving the namespace.
  o.env["CORVANE_UPDATE_MANIFEST_URL"] = "http://127.0.0.1:1";
  return o;
}

// The tests stay in the file's namespace: its helpers are found without a using-directive that would reach
// into the next file of a unity batch.

TEST(TrayIntegration, ItemShowsTheAdapterAndQuitStopsItAsSigtermWould) {
  SessionBus bus;
  TrayHost host(bus);
  AdapterProcess adapter(desktop_options(&bus, nullptr));
  ASSERT_TRUE(adapter.wait_for_stdout("system tray icon active")) << adapter.stdout_text();
  auto item = host.registered_item();
  ASSERT_TRUE(item);
  // The expected name ends in the adapter's pid and a "-1" counter, so it changes with every
  // adapter process.
  EXPECT_EQ(*item, "org.kde.StatusNotifierItem-" + std::to_string(adapter.pid()) + "-1");

  int status = 0;
  auto id = bus.busctl("get-property " + *item + " /StatusNotifierItem org.kde.StatusNotifierItem Id Title IconName",
                       &status);
  // busctl prints one line per requested property, type letter first, in the order they were asked
  // for.
  EXPECT_EQ(id, "s \"corvane-adapter\"\ns \"Corvane Adapter\"\ns \"folder-remote\"\n");
  auto tip = bus.busctl(
      "--json=short get-property " + *item + " /StatusNotifierItem org.kde.StatusNotifierItem ToolTip", &status);
  // The tooltip struct holds icon name, icon pixmap, title and description, so elements 2 and 3
  // are title and text.
  auto tip_data = boost::json::parse(tip).at("data").as_array();
  EXPECT_EQ(tip_data.at(2).as_string(), "Corvane Adapter");
  EXPECT_EQ(tip_data.at(3).as_string(),
            "Running on port " + std::to_string(adapter.port()) + " — " + adapter.fingerprint());

  auto items = menu_items(bus, *item);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_EQ(items[1].at("label").as_string(), "Local pairing: 127.0.0.1:" + std::to_string(adapter.port()));
  EXPECT_EQ(items[2].at("label").as_string(), "Pairing code: " + adapter.token());
  EXPECT_EQ(items[4].at("label").as_string(), "Check for Updates");
  EXPECT_EQ(items[6].at("label").as_string(), "Quit");

  // A check that cannot reach the manifest is shown, announced, and can be retried.
  auto layouts = host.count("layout ");
  // layouts was counted before the click, so the host must log exactly one more layout update for
  // this failure.
  click(bus, *item, 4);
  EXPECT_TRUE(eventually([&] {
    auto text = label(bus, *item, 4);
    return text.starts_with("Update failed (") && text.ends_with(") — click to retry");
  })) << label(bus, *item, 4);
  EXPECT_TRUE(host.wait_for_count("layout ", layouts + 1));
  EXPECT_TRUE(adapter.wait_for_stdout("tray update check failed: "));

  // The expected log lines show that Quit goes through the same shutdown path as SIGTERM and still
  // exits with 0.
  click(bus, *item, 6);
  EXPECT_EQ(adapter.wait_exit(), 0);
  auto out = adapter.stdout_text();
  EXPECT_NE(out.find("received SIGTERM — shutting down"), std::string::npos);
  EXPECT_NE(out.find("adapter shut down cleanly"), std::string::npos);
}

TEST(TrayIntegration, ChecksFromTheMenuAndFromTheWebAppShowThePendingUpdate) {
#if defined(__x86_64__)
  // The manifest is keyed by the build's platform, so the key published must match the
  // architecture the test runs on.
  const std::string build_key = "linux-x64";
#else
  const std::string build_key = "linux-arm64";
#endif
  SessionBus bus;
  TrayHost host(bus);
  UpdatePeer peer(false);
  // Every published version points at the same /bin/new body, signed and hashed from the text
  // "new"; only the version changes.
  const auto publish = [&](const std::string& version) {
    peer.publish_manifest(build_key, update_signing::manifest_json(version, peer.url("/bin/new"),
                                                                   update_signing::sha256_hex("new"),
                                                                   update_signing::sign_executable_hex("new")));
  };
  publish("9.9.9");
  auto options = desktop_options(&bus, nullptr);
  // Replaces the refusing address from desktop_options with the peer, so checks find the published
  // manifest.
  options.env["CORVANE_UPDATE_MANIFEST_URL"] = peer.url("/manifests/");
  AdapterProcess adapter(options);
  ASSERT_TRUE(adapter.wait_for_stdout("system tray icon active")) << adapter.stdout_text();
  auto item = host.registered_item();
  ASSERT_TRUE(item);

  // A check from the menu finds the entry through the service's own check.
  click(bus, *item, 4);
  EXPECT_TRUE(eventually([&] { return label(bus, *item, 4) == "Update to v9.9.9 and restart"; }))
      << label(bus, *item, 4);

  // A check from the web app stores a newer entry; the menu follows without a click.
  publish("9.9.10");
  // Counted after the new manifest is published and before the RPC, so the one expected layout
  // update is the one the web check causes.
  const auto layouts = host.count("layout ");
  RpcClient rpc;
  std::string why;
  // The RPC session needs the same port and pairing token that the menu shows.
  ASSERT_TRUE(rpc.open(adapter.port(), adapter.token(), why)) << why;
  auto checked = rpc.call("update.check");
  ASSERT_TRUE(checked.ok) << checked.text;
  EXPECT_TRUE(host.wait_for_count("layout ", layouts + 1));
  EXPECT_TRUE(eventually([&] { return label(bus, *item, 4) == "Update to v9.9.10 and restart"; }))
      << label(bus, *item, 4);
}

TEST(TrayIntegration, CopiedTextIsHandedToTheClipboardManagerAndOutlivesTheAdapter) {
  SessionBus bus;
  TrayHost host(bus);
  XDisplay display;
  ClipboardManager manager(display);
  AdapterProcess adapter(desktop_options(&bus, &display));
  auto item = host.registered_item();
  ASSERT_TRUE(item) << adapter.stdout_text();

  const std::string address = "127.0.0.1:" + std::to_string(adapter.port());
  click(bus, *item, 1);
  // The manager saving the text shows the adapter handed the copy over, not only that it owned the
  // selection.
  EXPECT_TRUE(manager.wait_saved(address));
  EXPECT_TRUE(display.wait_for_clipboard(address));

  click(bus, *item, 2);
  EXPECT_TRUE(manager.wait_saved(adapter.token()));
  EXPECT_TRUE(display.wait_for_clipboard(adapter.token()));

  click(bus, *item, 6);
  ASSERT_EQ(adapter.wait_exit(), 0);
  // After the adapter exits, the clipboard still holds the last copied text (the token), now
  // served by the manager.
  EXPECT_EQ(display.clipboard(), std::optional<std::string>(adapter.token()));
}

TEST(TrayIntegration, WithoutAClipboardManagerTheAdapterServesTheTextItself) {
  SessionBus bus;
  TrayHost host(bus);
  XDisplay display;
  AdapterProcess adapter(desktop_options(&bus, &display));
  auto item = host.registered_item();
  ASSERT_TRUE(item) << adapter.stdout_text();
  const std::string address = "127.0.0.1:" + std::to_string(adapter.port());
  click(bus, *item, 1);
  EXPECT_TRUE(display.wait_for_clipboard(address));
  // Only the address, without the label.
  EXPECT_EQ(display.clipboard(), std::optional<std::string>(address));
  adapter.stop();
  // With no manager to take the text over, the clipboard empties once the adapter that served it
  // is gone.
  EXPECT_EQ(display.clipboard(), std::nullopt);
}

TEST(TrayIntegration, WithoutADisplayACopyIsLoggedAndTheAdapterGoesOn) {
  SessionBus bus;
  TrayHost host(bus);
  AdapterProcess adapter(desktop_options(&bus, nullptr));
  auto item = host.registered_item();
  ASSERT_TRUE(item) << adapter.stdout_text();
  click(bus, *item, 1);
  EXPECT_TRUE(adapter.wait_for_stdout("clipboard unavailable: no X display (DISPLAY is not set)"))
      << adapter.stdout_text();
  // A failed copy must not end the process; the item is checked again below.
  EXPECT_TRUE(adapter.running());
  EXPECT_EQ(label(bus, *item, 6), "Quit");  // the item still answers
  adapter.send_signal(SIGTERM);
  EXPECT_EQ(adapter.wait_exit(), 0);
}

TEST(TrayIntegration, WithoutATrayHostTheAdapterRunsHeadless) {
  // This bus has no TrayHost, so it provides the second case: a reachable bus on which no
  // StatusNotifierWatcher takes the item.
  SessionBus bus;
  struct Case {
    const char* name;
    const SessionBus* bus;
    const char* reason;
  };
  const Case cases[] = {
      {"no session bus", nullptr, "system tray unavailable, continuing headless: cannot connect to the session bus: "},
      {"no StatusNotifierWatcher", &bus,
       "system tray unavailable, continuing headless: no StatusNotifierWatcher took the item: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdapterProcess adapter(desktop_options(c.bus, nullptr));  // serving: both listeners answer
    EXPECT_TRUE(adapter.wait_for_stdout(c.reason)) << adapter.stdout_text();
    // Headless means the icon message never appears, even though the adapter keeps serving.
    EXPECT_EQ(adapter.stdout_text().find("system tray icon active"), std::string::npos);
    adapter.send_signal(SIGTERM);
    EXPECT_EQ(adapter.wait_exit(), 0);
  }
}

}  // namespace tray_integration_test

}  // namespace corvane::testing
