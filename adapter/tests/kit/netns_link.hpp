#pragma once
// Two network namespaces of a test's own, joined by a virtual Ethernet cable: a small LAN on which multicast
// (mDNS) works and from which nothing leaves. Each side has its loopback and one cable end ("cvl0" and "cvl1",
// 10.77.0.1/24 and 10.77.0.2/24, multicast on, the multicast range routed over the cable). The namespaces carry the
// process id and a counter in their names and are deleted when the object goes, also on failure.
//
// A thread enters a side with `InNamespace`: sockets it opens, and processes it starts (the Adapter, a peer), live
// in that namespace; the thread goes back where it was when the guard goes.

#include <string>

namespace corvane::testing {

class NetnsLink {
 public:
  // Throws std::runtime_error with the failing command's output.
  NetnsLink();
  ~NetnsLink();
  NetnsLink(const NetnsLink&) = delete;
  NetnsLink& operator=(const NetnsLink&) = delete;

  // side 0 or 1
  const std::string& name(int side) const { return names_[side]; }
  static std::string address(int side) { return side == 0 ? "10.77.0.1" : "10.77.0.2"; }

 private:
  std::string names_[2];
};

class InNamespace {
 public:
  // Throws std::runtime_error when the namespace can't be entered.
  explicit InNamespace(const std::string& name);
  ~InNamespace();
  InNamespace(const InNamespace&) = delete;
  InNamespace& operator=(const InNamespace&) = delete;

 private:
  int home_ = -1;
};

}  // namespace corvane::testing
