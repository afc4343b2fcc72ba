/*
 * Starts and stops the desktop processes that the tray tests talk to: a private dbus-daemon, a
 * python tray host on that bus, an Xvfb server, and a python clipboard manager on that display.
 * Each one is a PeerProcess started through spawn_tied, with its files and log in a temporary
 * folder owned by its object. The constructors wait for a sign of readiness (the bus socket, a
 * "ready" line, or a display number on a pipe) and throw with the peer's log when it does not
 * come. The python peers report what they see by appending lines to a file, which the waiting
 * helpers poll. Each destructor stops its peer before removing its folder.
 */
#include "kit/desktop.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>

#include "kit/adapter_process.hpp"
#include "kit/child.hpp"
#include "kit/files.hpp"

namespace corvane::testing {

namespace desktop_kit {

// An absolute path: spawn_tied does no PATH lookup for a word that holds a "/".
constexpr const char* kPython = "/usr/bin/python3";

// The name joins the process id and a random number, so neither parallel test processes nor
// several objects in one process collide. owner_all replaces whatever mode the umask gave, leaving
// 0700.
std::filesystem::path make_dir(const std::string& what) {
  std::random_device rd;
  auto dir = std::filesystem::temp_directory_path() /
             ("corvane-" + what + "-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  return dir;
}

// Polls a condition until it holds or the deadline passes; the interval is only how often it looks.
template <class F>
bool wait_until(F condition, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The condition is checked before the deadline, so even a zero timeout evaluates it once.
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Wraps the string in single quotes and writes each embedded quote as '\''. For example, a'b
// becomes 'a'\''b'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// The stand-in tray host: a StatusNotifierWatcher that writes down registrations and the menus' LayoutUpdated.
constexpr const char* kTrayHostScript = R"PY(
import sys
import dbus, dbus.service, dbus.mainloop.glib
from gi.repository import GLib

dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
bus = dbus.bus.BusConnection(sys.argv[1])
out = open(sys.argv[2], 'a', buffering=1)

class Watcher(dbus.service.Object):
    def __init__(self):
        dbus.service.Object.__init__(self, bus, '/StatusNotifierWatcher')
        self.items = []

    @dbus.service.method('org.kde.StatusNotifierWatcher', in_signature='s', out_signature='',
                         sender_keyword='sender')
    def RegisterStatusNotifierItem(self, service, sender=None):
        self.items.append(str(service))
        out.write('registered %s %s\n' % (service, sender))

    @dbus.service.method('org.kde.StatusNotifierWatcher', in_signature='s', out_signature='')
    def RegisterStatusNotifierHost(self, service):
        pass

def on_layout(revision, parent, sender=None):
    out.write('layout %d %d %s\n' % (revision, parent, sender))

bus.add_signal_receiver(on_layout, signal_name='LayoutUpdated', dbus_interface='com.canonical.dbusmenu',
                        sender_keyword='sender')
name = dbus.service.BusName('org.kde.StatusNotifierWatcher', bus)
watcher = Watcher()
out.write('ready\n')
GLib.MainLoop().run()
)PY";

// The stand-in clipboard manager: asked to SAVE_TARGETS, it reads the clipboard's UTF8_STRING, answers the asker,
// then owns the clipboard and serves what it saved.
constexpr const char* kClipboardManagerScript = R"PY(
import sys
from Xlib import X, Xatom, display
from Xlib.protocol import event

d = display.Display(sys.argv[1])
out = open(sys.argv[2], 'a', buffering=1)
w = d.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
atom = d.intern_atom
CLIP, MGR, SAVE = atom('CLIPBOARD'), atom('CLIPBOARD_MANAGER'), atom('SAVE_TARGETS')
UTF8, TARGETS, DATA = atom('UTF8_STRING'), atom('TARGETS'), atom('STANDIN_SAVED')
w.set_selection_owner(MGR, X.CurrentTime)
d.flush()
out.write('ready\n')
saved = None
asker = None

def notify(req, prop):
    ev = event.SelectionNotify(time=req.time, requestor=req.requestor, selection=req.selection,
                               target=req.target, property=prop)
    req.requestor.send_event(ev)
    d.flush()

while True:
    e = d.next_event()
    if e.type == X.SelectionRequest:
        prop = e.property or e.target
        if e.selection == MGR and e.target == SAVE:
            asker = e
            w.convert_selection(CLIP, UTF8, DATA, X.CurrentTime)
            d.flush()
        elif e.selection == CLIP and saved is not None and e.target == TARGETS:
            e.requestor.change_property(prop, Xatom.ATOM, 32, [TARGETS, UTF8])
            notify(e, prop)
        elif e.selection == CLIP and saved is not None and e.target in (UTF8, Xatom.STRING):
            e.requestor.change_property(prop, e.target, 8, saved)
            notify(e, prop)
        else:
            notify(e, X.NONE)
    elif e.type == X.SelectionNotify and e.selection == CLIP and asker is not None:
        ok = e.property != X.NONE
        if ok:
            saved = bytes(w.get_full_property(DATA, X.AnyPropertyType).value)
            out.write('saved %s\n' % saved.decode('utf-8', 'replace'))
        notify(asker, asker.property if ok else X.NONE)
        asker = None
        if ok:
            w.set_selection_owner(CLIP, X.CurrentTime)
            d.flush()
)PY";

}  // namespace desktop_kit

using namespace desktop_kit;

PeerProcess::PeerProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                         const std::optional<std::filesystem::path>& out, int pass_fd) {
  // With no output path, the child's output goes to /dev/null rather than into the test's own
  // output.
  pid_ = spawn_tied(argv, {.env = env, .output = out ? out->string() : "/dev/null", .keep_fd = pass_fd});
}

// The moved-from object is left at -1, so its destructor signals nothing.
PeerProcess::PeerProcess(PeerProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

PeerProcess& PeerProcess::operator=(PeerProcess&& other) noexcept {
  if (this != &other) {
    // The peer this object already runs is stopped first, so assigning over it does not leave it
    // running.
    stop();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

PeerProcess::~PeerProcess() {
  stop();
}

// Sends SIGTERM, then polls waitpid without blocking for up to 5 s. If the child has not gone, it
// sends SIGKILL and waits for it. Either path reaps the child, and resetting pid_ to -1 makes a
// second call do nothing.
void PeerProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  bool gone = wait_until(
      [this] {
        int status = 0;
        return ::waitpid(pid_, &status, WNOHANG) == pid_;
      },
      5s);
  if (!gone) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
}

// A file that is missing or cannot be opened gives no lines; a last line with no newline is still
// returned.
std::vector<std::string> file_lines(const std::filesystem::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// The configuration gives the daemon only a unix socket in this folder, with EXTERNAL
// authentication and a policy that lets any client own any name, send anywhere and eavesdrop. The
// bus counts as up once the socket file exists.
SessionBus::SessionBus() : dir_(make_dir("bus")) {
  auto socket = dir_ / "bus";
  address_ = "unix:path=" + socket.string();
  write_file(dir_ / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>" +
                 address_ +
                 "</listen>\n"
                 "  <auth>EXTERNAL</auth>\n"
                 "  <policy context=\"default\">\n"
                 "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                 "    <allow eavesdrop=\"true\"/>\n"
                 "    <allow own=\"*\"/>\n"
                 "  </policy>\n"
                 "</busconfig>\n");
  // --nofork keeps the spawned pid as the daemon itself, so stop() signals the right process.
  daemon_ =
      PeerProcess({"/usr/bin/dbus-daemon", "--config-file=" + (dir_ / "bus.conf").string(), "--nofork", "--nopidfile"},
                  {}, dir_ / "daemon.log");
  if (!wait_until([&] { return std::filesystem::exists(socket); }, 20s))
    throw std::runtime_error("dbus-daemon did not come up: " + read_file(dir_ / "daemon.log"));
}

SessionBus::~SessionBus() {
  daemon_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string SessionBus::busctl(const std::string& args, int* status) const {
  // Only the address is quoted here; args goes to the shell exactly as given.
  return run_command("/usr/bin/busctl --address=" + shell_quote(address_) + " " + args, status);
}

TrayHost::TrayHost(const SessionBus& bus) : dir_(make_dir("trayhost")) {
  write_file(dir_ / "host.py", kTrayHostScript);
  // The script gets the bus address and the lines file as its arguments. It writes "ready" only
  // after claiming the watcher name and exporting its object.
  process_ = PeerProcess({kPython, (dir_ / "host.py").string(), bus.address(), (dir_ / "lines").string()}, {},
                         dir_ / "host.log");
  if (!wait_for_line("ready"))
    throw std::runtime_error("the stand-in tray host did not come up: " + read_file(dir_ / "host.log"));
}

TrayHost::~TrayHost() {
  process_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> TrayHost::lines() const {
  return file_lines(dir_ / "lines");
}

// Returns the first matching line in file order, and none when the timeout passes first. The whole
// file is read again on every poll.
std::optional<std::string> TrayHost::wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout) const {
  std::optional<std::string> found;
  wait_until(
      [&] {
        for (const auto& line : lines())
          if (line.starts_with(prefix)) {
            found = line;
            return true;
          }
        return false;
      },
      timeout);
  return found;
}

std::size_t TrayHost::count(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& line : lines())
    if (line.starts_with(prefix)) ++n;
  return n;
}

bool TrayHost::wait_for_count(std::string_view prefix, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_until([&] { return count(prefix) >= n; }, timeout);
}

// From "registered org.x.Item :1.7", the text after the prefix is "org.x.Item :1.7", the first
// space is at 10, and the result is "org.x.Item". A line with no space gives everything after the
// prefix.
std::optional<std::string> TrayHost::registered_item(std::chrono::milliseconds timeout) const {
  auto line = wait_for_line("registered ", timeout);
  if (!line) return std::nullopt;
  auto rest = line->substr(std::string_view("registered ").size());
  return rest.substr(0, rest.find(' '));
}

// Xvfb gets the pipe's write end through -displayfd, kept open across its exec, and writes the
// display number it picks there. Closing the parent's copy makes read return 0 once Xvfb's copy
// closes, for instance when Xvfb exits without writing.
XDisplay::XDisplay() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  server_ = PeerProcess(
      {"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {},
      std::nullopt, fds[1]);
  ::close(fds[1]);
  std::string number;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Reading stops at the first newline, at end of file, or after 30 s, checking the clock every
  // 100 ms of poll.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    auto n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
    if (number.find('\n') != std::string::npos) break;
  }
  ::close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
  if (number.empty()) throw std::runtime_error("Xvfb did not come up");
  name_ = ":" + number;
}

XDisplay::~XDisplay() {
  server_.stop();
}

std::optional<std::string> XDisplay::clipboard() const {
  int status = 0;
  // timeout(1) only bounds an owner that never answers.
  auto text = run_command(
      "DISPLAY=" + name_ + " /usr/bin/timeout 10 /usr/bin/xclip -o -selection clipboard 2>/dev/null", &status);
  if (status != 0) return std::nullopt;
  return text;
}

bool XDisplay::wait_for_clipboard(std::string_view text, std::chrono::milliseconds timeout) const {
  // The comparison is exact, and a failed read (none) never equals the text.
  return wait_until([&] { return clipboard() == std::optional<std::string>(std::string(text)); }, timeout);
}

ClipboardManager::ClipboardManager(const XDisplay& display) : dir_(make_dir("clipmgr")) {
  write_file(dir_ / "manager.py", kClipboardManagerScript);
  // The script gets the display name and the lines file. It writes "ready" after taking
  // CLIPBOARD_MANAGER, and that exact line is what is waited for.
  process_ = PeerProcess({kPython, (dir_ / "manager.py").string(), display.name(), (dir_ / "lines").string()}, {},
                         dir_ / "manager.log");
  if (!wait_until(
          [&] {
            for (const auto& l : file_lines(dir_ / "lines"))
              if (l == "ready") return true;
            return false;
          },
          20s))
    throw std::runtime_error("the stand-in clipboard manager did not come up: " + read_file(dir_ / "manager.log"));
}

ClipboardManager::~ClipboardManager() {
  process_.stop();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// Needs a whole line equal to "saved " followed by the text, so text that holds a newline can
// never match, because lines are split there.
bool ClipboardManager::wait_saved(std::string_view text, std::chrono::milliseconds timeout) const {
  std::string want = "saved " + std::string(text);
  return wait_until(
      [&] {
        for (const auto& l : file_lines(dir_ / "lines"))
          if (l == want) return true;
        return false;
      },
      timeout);
}

}  // namespace corvane::testing
