#include "kit/netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace corvane::testing {

namespace {

// Set to the namespace's inode just before the process executes itself inside the namespace it made, so the new
// image knows the namespace is its own even where the machine's cannot be looked at (/proc/1 may be closed to us).
constexpr const char* kMarkVariable = "CORVANE_TEST_NETNS";

struct NamespaceId {
  dev_t dev;
  ino_t ino;
  friend bool operator==(const NamespaceId&, const NamespaceId&) = default;
};

std::optional<NamespaceId> namespace_of(const char* path) {
  struct ::stat st {};
  if (::stat(path, &st) != 0) return std::nullopt;
  return NamespaceId{st.st_dev, st.st_ino};
}

[[noreturn]] void refuse(const std::string& why) {
  std::fprintf(stderr,
               "refusing to run outside a network namespace of its own: %s\n"
               "(tests and benchmarks must not reach beyond loopback; run them as root, or where unprivileged user "
               "namespaces are allowed)\n",
               why.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string errno_says(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Whether an interface other than loopback is up: one that could carry a packet off the machine. A new namespace
// may hold the kernel's fallback tunnel devices, but they stay down.
bool outside_interface_up() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return true;  // what cannot be seen counts as reachable
  bool up = false;
  for (const ifaddrs* a = list; a && !up; a = a->ifa_next)
    up = (a->ifa_flags & IFF_UP) && !(a->ifa_flags & IFF_LOOPBACK);
  ::freeifaddrs(list);
  return up;
}

// The same as `ip link set lo up`, without depending on iproute2 being installed.
bool bring_loopback_up(std::string& why) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    why = errno_says("socket");
    return false;
  }
  ifreq req{};
  std::strncpy(req.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &req) == 0;
  if (ok && !(req.ifr_flags & IFF_UP)) {
    req.ifr_flags = static_cast<short>(req.ifr_flags | IFF_UP);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &req) == 0;
  }
  if (!ok) why = errno_says("bringing lo up");
  ::close(fd);
  return ok;
}

bool write_proc(const char* path, const std::string& text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

bool make_network_namespace(std::string& why) {
  if (::unshare(CLONE_NEWNET) == 0) return true;
  const std::string as_is = errno_says("unshare(CLONE_NEWNET)");
  // Without the right to make one directly: a user namespace of our own, our user and group mapped onto
  // themselves, owns the new network namespace and lets us configure its loopback.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    why = as_is + "; " + errno_says("unshare(CLONE_NEWUSER | CLONE_NEWNET)");
    return false;
  }
  if (!write_proc("/proc/self/setgroups", "deny") ||
      !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    why = errno_says("mapping the user namespace");
    return false;
  }
  return true;
}

}  // namespace

bool in_private_network() {
  return !outside_interface_up();
}

bool add_loopback_address(const std::string& ipv4) {
  if (!in_private_network()) return false;
  in_addr parsed{};
  if (::inet_pton(AF_INET, ipv4.c_str(), &parsed) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // An address of its own under an alias label of lo ("lo:7"): the device stays the loopback, and nothing routes
  // off the machine.
  static int next_label = 1;
  ifreq req{};
  std::snprintf(req.ifr_name, IFNAMSIZ, "lo:%d", next_label++);
  auto* addr = reinterpret_cast<sockaddr_in*>(&req.ifr_addr);
  addr->sin_family = AF_INET;
  addr->sin_addr = parsed;
  bool ok = ::ioctl(fd, SIOCSIFADDR, &req) == 0 || errno == EEXIST;
  ::close(fd);
  return ok;
}

void enter_private_network(char** argv) {
  const auto self = namespace_of("/proc/self/ns/net");
  if (!self) refuse(errno_says("/proc/self/ns/net"));
  const char* mark = std::getenv(kMarkVariable);
  if (mark && std::to_string(self->ino) == mark) {
    // The namespace this process made before it executed itself again: it must still hold nothing but lo.
    if (outside_interface_up()) refuse("an interface other than loopback is up in the test's own namespace");
    return;
  }
  const auto machine = namespace_of("/proc/1/ns/net");
  // Another namespace than the machine's is good enough when nothing in it but loopback is up (a test started
  // under `unshare -n`); one that cannot be compared with the machine's is judged the same way.
  const bool needs_own = (machine && *machine == *self) || outside_interface_up();
  std::string why;
  if (!needs_own) {
    bring_loopback_up(why);  // best effort: a namespace made by hand may have left it down
    return;
  }
  if (!make_network_namespace(why)) refuse(why);
  if (!bring_loopback_up(why)) refuse(why);
  const auto made = namespace_of("/proc/self/ns/net");
  if (!made || *made == *self) refuse("the new network namespace is not in place");
  ::setenv(kMarkVariable, std::to_string(made->ino).c_str(), 1);
  ::execv("/proc/self/exe", argv);
  refuse(errno_says("executing /proc/self/exe again"));
}

}  // namespace corvane::testing
