/*
 * Builds a two-namespace LAN with `ip` commands and switches a thread into one side. The
 * constructor creates both namespaces, the veth pair, the addresses and a multicast route,
 * deleting both namespaces and rethrowing on any failure. InNamespace keeps a handle to the
 * thread's current namespace, calls setns, and goes back when destroyed.
 */
#include "kit/netns_link.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "kit/adapter_process.hpp"
#include "kit/netns.hpp"

namespace corvane::testing {

namespace {

// The counter keeps names distinct within the process, and the pid in the stem keeps them distinct
// across processes.
std::atomic<int> next_link{0};

void must_run(const std::string& command) {
  int status = -1;
  // stderr is merged into the output, so the exception carries the command's message.
  std::string out = run_command(command + " 2>&1", &status);
  if (status != 0) throw std::runtime_error("`" + command + "` failed: " + out);
}

}  // namespace

NetnsLink::NetnsLink() {
  // Only ever from a test's own namespace, so that a mistake here can't touch the machine's interfaces.
  if (!in_private_network()) throw std::runtime_error("NetnsLink outside the test's own network namespace");
  const std::string stem = "cvlink-" + std::to_string(::getpid()) + "-" + std::to_string(next_link++);
  names_[0] = stem + "-a";
  names_[1] = stem + "-b";
  try {
    for (const auto& n : names_) must_run("ip netns add " + n);
    // The veth pair is made inside side a, and its peer end is moved straight into side b.
    must_run("ip -n " + names_[0] + " link add cvl0 type veth peer name cvl1 netns " + names_[1]);
    for (int side = 0; side < 2; ++side) {
      const std::string ns = "ip -n " + names_[side] + " ";
      const std::string dev = "cvl" + std::to_string(side);
      must_run(ns + "link set lo up");
      must_run(ns + "addr add " + address(side) + "/24 dev " + dev);
      must_run(ns + "link set " + dev + " multicast on up");
      must_run(ns + "route add 224.0.0.0/4 dev " + dev);
    }
  } catch (...) {
    // Deleting a namespace that was never created just fails, and its output is discarded.
    for (const auto& n : names_) run_command("ip netns del " + n + " 2>/dev/null");
    throw;
  }
}

NetnsLink::~NetnsLink() {
  // Deleting a namespace takes its cable end with it, and the other end goes with its peer.
  for (const auto& n : names_) run_command("ip netns del " + n + " 2>/dev/null");
}

InNamespace::InNamespace(const std::string& name) {
  // thread-self is used because setns moves only the calling thread; the handle stays open so the
  // destructor can return to it.
  home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (home_ < 0) throw std::runtime_error(std::string("cannot open this thread's namespace: ") + std::strerror(errno));
  const std::string path = "/run/netns/" + name;
  int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (target < 0 || ::setns(target, CLONE_NEWNET) != 0) {
    // errno is saved before close can overwrite it.
    const std::string why = std::strerror(errno);
    if (target >= 0) ::close(target);
    ::close(home_);
    throw std::runtime_error("cannot enter " + path + ": " + why);
  }
  ::close(target);
}

InNamespace::~InNamespace() {
  ::setns(home_, CLONE_NEWNET);
  ::close(home_);
}

}  // namespace corvane::testing
