#pragma once
// A desktop for the tray's tests, each piece started by the test and stopped by its destructor, even on failure:
//
// - `SessionBus`: a private dbus-daemon with its own configuration and socket in a temporary folder;
// - `TrayHost`: a stand-in tray host on that bus (python3-dbus) that owns org.kde.StatusNotifierWatcher, takes
//   registrations and writes down every registration and every menu LayoutUpdated it hears;
// - `XDisplay`: an Xvfb on a display number it picks itself (-displayfd);
// - `ClipboardManager`: a stand-in clipboard manager (python3-xlib) that owns CLIPBOARD_MANAGER and, asked to
//   SAVE_TARGETS, reads the clipboard's text, then owns the clipboard and serves the text itself.
//
// Only the processes under test are given the bus address or the display: nothing here changes this process's
// environment.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::testing {

using namespace std::chrono_literals;

// A child process of the test: killed (SIGTERM, then SIGKILL) and reaped by the destructor.
class PeerProcess {
 public:
  PeerProcess() = default;
  // `env`: NAME=value pairs added to this process's environment. Standard output goes to `out` when given.
  PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
              const std::optional<std::filesystem::path>& out, int pass_fd = -1);
  PeerProcess(PeerProcess&& other) noexcept;
  PeerProcess& operator=(PeerProcess&& other) noexcept;
  ~PeerProcess();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

class SessionBus {
 public:
  SessionBus();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // "unix:path=…": what DBUS_SESSION_BUS_ADDRESS is set to for the processes under test.
  const std::string& address() const { return address_; }
  // Runs busctl against this bus with the given arguments (already shell-quoted); its standard output.
  std::string busctl(const std::string& args, int* status = nullptr) const;

 private:
  std::filesystem::path dir_;
  std::string address_;
  PeerProcess daemon_;
};

class TrayHost {
 public:
  explicit TrayHost(const SessionBus& bus);
  ~TrayHost();
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  // What it has written so far: "registered <name> <sender>" and "layout <revision> <parent> <sender>" lines.
  std::vector<std::string> lines() const;
  // Waits until a line starting with `prefix` is there; that line.
  std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout = 20s) const;
  // Waits until at least `count` lines start with `prefix`.
  bool wait_for_count(std::string_view prefix, std::size_t count, std::chrono::milliseconds timeout = 20s) const;
  std::size_t count(std::string_view prefix) const;
  // The bus name the item registered with (waits for the registration).
  std::optional<std::string> registered_item(std::chrono::milliseconds timeout = 20s) const;

 private:
  std::filesystem::path dir_;
  PeerProcess process_;
};

class XDisplay {
 public:
  XDisplay();
  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N"
  const std::string& name() const { return name_; }
  // The clipboard's text as `xclip -o -selection clipboard` reads it; none when xclip fails (nobody owns it or
  // the owner does not answer within its bound).
  std::optional<std::string> clipboard() const;
  // Waits until the clipboard reads `text`.
  bool wait_for_clipboard(std::string_view text, std::chrono::milliseconds timeout = 20s) const;

 private:
  std::string name_;
  PeerProcess server_;
};

class ClipboardManager {
 public:
  explicit ClipboardManager(const XDisplay& display);
  ~ClipboardManager();
  ClipboardManager(const ClipboardManager&) = delete;
  ClipboardManager& operator=(const ClipboardManager&) = delete;

  // Waits until it has saved `text` from the clipboard's owner.
  bool wait_saved(std::string_view text, std::chrono::milliseconds timeout = 20s) const;

 private:
  std::filesystem::path dir_;
  PeerProcess process_;
};

// A line from a TrayHost or a log that starts with `prefix`, read from a file.
std::vector<std::string> file_lines(const std::filesystem::path& path);

}  // namespace corvane::testing
