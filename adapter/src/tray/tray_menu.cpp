/*
 * Builds the tray menu as plain values from one MenuInputs snapshot. build_tray_menu always lays
 * out the same six entries in a fixed order, and only the update item varies, chosen by
 * update_entry.
 */
#include "tray/tray_menu.hpp"

namespace corvane::tray {

std::string pairing_address(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

std::string tool_tip_description(std::uint16_t port, const std::string& fingerprint) {
  return "Running on port " + std::to_string(port) + " — " + fingerprint;
}

namespace {

// Precedence decides the update item: a Checking, Updating or Failed phase wins over everything,
// then a missing manifest, then a newer pending version, then a plain check. For example, Idle
// with a manifest and a newer pending version "2.1" gives "Update to v2.1 and restart" with the
// Apply action.
MenuEntry update_entry(const MenuInputs& in) {
  MenuEntry e{.id = kUpdateItem};
  switch (in.update.phase) {
    case UpdatePhase::Checking:
      e.label = "Checking for updates…";
      e.enabled = false;
      return e;
    case UpdatePhase::Updating:
      e.label = "Updating and restarting…";
      e.enabled = false;
      return e;
    // Failed keeps the default enabled flag, so a click retries through a check.
    case UpdatePhase::Failed:
      e.label = "Update failed (" + in.update.failure + ") — click to retry";
      e.action = ItemAction::Check;
      return e;
    case UpdatePhase::Idle:
    case UpdatePhase::UpToDate: break;
  }
  if (!in.manifest_configured) {
    e.label = "Auto-update not configured";
    e.enabled = false;
    return e;
  }
  if (in.pending_version && in.pending_is_newer) {
    e.label = "Update to v" + *in.pending_version + " and restart";
    e.icon = "software-update-available";
    e.action = ItemAction::Apply;
    return e;
  }
  // Idle and UpToDate differ only in the label, and both run a check when clicked.
  e.label = in.update.phase == UpdatePhase::UpToDate ? "Up to date (v" + in.current_version + ")" : "Check for Updates";
  e.action = ItemAction::Check;
  return e;
}

}  // namespace

std::vector<MenuEntry> build_tray_menu(const MenuInputs& in) {
  std::vector<MenuEntry> menu;
  menu.push_back(
      {.id = kAddressItem, .label = "Local pairing: " + pairing_address(in.port), .action = ItemAction::CopyAddress});
  menu.push_back({.id = kCodeItem, .label = "Pairing code: " + in.pairing_code, .action = ItemAction::CopyCode});
  menu.push_back({.id = kFirstSeparator, .separator = true});
  menu.push_back(update_entry(in));
  menu.push_back({.id = kSecondSeparator, .separator = true});
  menu.push_back({.id = kQuitItem, .label = "Quit", .icon = "application-exit", .action = ItemAction::Quit});
  return menu;
}

}  // namespace corvane::tray
