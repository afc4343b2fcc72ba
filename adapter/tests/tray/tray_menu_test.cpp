/*
 * Table-driven checks of build_tray_menu, which turns one MenuInputs into exactly six MenuEntry
 * values with no bus or Tray involved. Each kRows row sets the update phase, whether a manifest
 * URL is configured, the pending version and whether it counts as newer, then gives the label,
 * icon, enabled flag and action that the fourth entry must show. The second test fixes the five
 * entries that do not depend on update state, along with the pairing address and tool-tip helpers.
 */
#include "tray/tray_menu.hpp"

#include <gtest/gtest.h>

namespace corvane::tray {

namespace tray_menu_test {

// The fields from state through newer are fed into MenuInputs, and the fields from label through
// action are what the update entry must show.
struct UpdateRow {
  const char* name;
  TrayUpdateState state;
  bool manifest;
  std::optional<std::string> pending;
  bool newer;
  // expected
  const char* label;
  const char* icon;
  bool enabled;
  ItemAction action;
};

// clang-format off
const UpdateRow kRows[] = {
    {"checking", {UpdatePhase::Checking, {}}, true, "0.2.0", true, "Checking for updates…", "", false,
     ItemAction::None},
    {"updating", {UpdatePhase::Updating, {}}, true, "0.2.0", true, "Updating and restarting…", "", false,
     ItemAction::None},
    {"failed", {UpdatePhase::Failed, "boom"}, true, "0.2.0", true, "Update failed (boom) — click to retry", "", true,
     ItemAction::Check},
    {"failed without a manifest URL", {UpdatePhase::Failed, "no update manifest URL configured"}, false, {}, false,
     "Update failed (no update manifest URL configured) — click to retry", "", true, ItemAction::Check},
    {"idle, not configured", {}, false, "0.2.0", true, "Auto-update not configured", "", false, ItemAction::None},
    {"up to date, not configured", {UpdatePhase::UpToDate, {}}, false, {}, false, "Auto-update not configured", "",
     false, ItemAction::None},
    {"idle, newer pending", {}, true, "0.2.0", true, "Update to v0.2.0 and restart", "software-update-available",
     true, ItemAction::Apply},
    {"up to date, newer pending", {UpdatePhase::UpToDate, {}}, true, "1.0", true, "Update to v1.0 and restart",
     "software-update-available", true, ItemAction::Apply},
    {"up to date, same version pending", {UpdatePhase::UpToDate, {}}, true, "0.1.0", false, "Up to date (v0.1.0)", "",
     true, ItemAction::Check},
    {"idle, older pending", {}, true, "0.0.9", false, "Check for Updates", "", true, ItemAction::Check},
    {"idle, nothing pending", {}, true, {}, false, "Check for Updates", "", true, ItemAction::Check},
};
// clang-format on

}  // namespace tray_menu_test

// The rows run in precedence order. Checking and Updating win regardless of what is pending,
// Failed wins even with no manifest URL, and no manifest URL wins over a newer pending version. A
// newer pending version gets an Apply offer, an UpToDate state with a version that is not newer
// reads "Up to date", and Idle with nothing newer falls back to Check.
TEST(TrayMenu, UpdateItemFollowsTheFirstMatchingRow) {
  for (const auto& row : tray_menu_test::kRows) {
    SCOPED_TRACE(row.name);
    MenuInputs in;
    in.port = 7777;
    in.pairing_code = "code";
    in.update = row.state;
    in.manifest_configured = row.manifest;
    in.pending_version = row.pending;
    // Newness is given directly rather than computed from version strings, so a row such as "1.0"
    // with newer=true does not depend on any version comparison.
    in.pending_is_newer = row.newer;
    in.current_version = "0.1.0";
    auto menu = build_tray_menu(in);
    ASSERT_EQ(menu.size(), 6u);
    // The fourth entry (index 3) is the update item in every row; the other five entries are
    // covered by the next test.
    const auto& item = menu[3];
    EXPECT_EQ(item.id, kUpdateItem);
    EXPECT_FALSE(item.separator);
    EXPECT_EQ(item.label, row.label);
    EXPECT_EQ(item.icon, row.icon);
    EXPECT_EQ(item.enabled, row.enabled);
    EXPECT_EQ(item.action, row.action);
  }
}

TEST(TrayMenu, SixEntriesInOrderWithTheirTextsAndIds) {
  MenuInputs in;
  in.port = 41234;
  in.pairing_code = "abc-DEF_123";
  in.manifest_configured = false;
  in.current_version = "0.1.0";
  auto menu = build_tray_menu(in);
  ASSERT_EQ(menu.size(), 6u);
  // Fields left out of the designated initializer keep their defaults, and equality compares whole
  // entries, so for example the address entry must have no icon and must not be a separator.
  EXPECT_EQ(menu[0],
            (MenuEntry{.id = 1, .label = "Local pairing: 127.0.0.1:41234", .action = ItemAction::CopyAddress}));
  EXPECT_EQ(menu[1], (MenuEntry{.id = 2, .label = "Pairing code: abc-DEF_123", .action = ItemAction::CopyCode}));
  EXPECT_EQ(menu[2], (MenuEntry{.id = 3, .separator = true}));
  // Only the id is checked for the update entry, because its contents depend on update state,
  // which the table test covers.
  EXPECT_EQ(menu[3].id, 4);
  EXPECT_EQ(menu[4], (MenuEntry{.id = 5, .separator = true}));
  EXPECT_EQ(menu[5], (MenuEntry{.id = 6, .label = "Quit", .icon = "application-exit", .action = ItemAction::Quit}));
  EXPECT_EQ(pairing_address(41234), "127.0.0.1:41234");
  EXPECT_EQ(tool_tip_description(41234, "AB:CD"), "Running on port 41234 — AB:CD");
}

}  // namespace corvane::tray
