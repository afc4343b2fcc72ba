#pragma once
// The tray's menu as plain values: what each entry reads, whether it can be clicked and what a click does. Built
// afresh every time the tray host asks, from the tray's own fields and the update values read at that moment, so
// the menu never shows a state that has since changed.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::tray {

// Where a check or an apply started from the menu stands. Checking and Updating make the update item inert, which
// is what keeps two quick clicks from running two checks.
enum class UpdatePhase { Idle, Checking, UpToDate, Updating, Failed };

struct TrayUpdateState {
  UpdatePhase phase = UpdatePhase::Idle;
  std::string failure;  // Failed only: the error's text, shown in the item

  bool operator==(const TrayUpdateState&) const = default;
};

enum class ItemAction { None, CopyAddress, CopyCode, Check, Apply, Quit };

// Fixed ids: a host that caches items by id sees the update item change in place.
inline constexpr int kAddressItem = 1;
inline constexpr int kCodeItem = 2;
inline constexpr int kFirstSeparator = 3;
inline constexpr int kUpdateItem = 4;
inline constexpr int kSecondSeparator = 5;
inline constexpr int kQuitItem = 6;

struct MenuEntry {
  int id = 0;
  bool separator = false;
  std::string label;
  std::string icon;  // an icon-theme name; empty for none
  bool enabled = true;
  ItemAction action = ItemAction::None;

  bool operator==(const MenuEntry&) const = default;
};

// Everything one build of the menu reads.
struct MenuInputs {
  std::uint16_t port = 0;
  std::string pairing_code;
  TrayUpdateState update;
  bool manifest_configured = false;
  // The pending update's version, when there is one, and whether it is newer than the running build.
  std::optional<std::string> pending_version;
  bool pending_is_newer = false;
  std::string current_version;
};

// The six entries, in menu order.
std::vector<MenuEntry> build_tray_menu(const MenuInputs& in);

// "127.0.0.1:{port}": what the pairing-address item copies (the label without its prefix).
std::string pairing_address(std::uint16_t port);

inline constexpr const char* kTrayId = "corvane-adapter";
inline constexpr const char* kTrayTitle = "Corvane Adapter";
inline constexpr const char* kTrayIcon = "folder-remote";

// The tool tip's description: "Running on port {} — {}".
std::string tool_tip_description(std::uint16_t port, const std::string& fingerprint);

}  // namespace corvane::tray
