#pragma once
// Local network discovery: this Adapter advertised as a DNS-SD service over multicast DNS, and the other Adapters
// on the network found by browsing for the same service type. Our own responder and browser (system/mdns_wire
// for the packets): one UDP socket on port 5353 shared with any desktop responder (SO_REUSEADDR/SO_REUSEPORT),
// the group joined on each IPv4 interface, driven by an io_context on a thread of its own ("mDNS_daemon") so
// that nothing here ever runs on the service's event loop.
//
// The peer list is a Watch: the browser publishes a new list only when the table of peers changes, so a peer that
// announces itself again and again causes no notification at all. Releasing the handle sends goodbyes (every
// record with TTL 0), ends the browser, closes the Watch (sessions stop listening) and joins the thread.

#include <boost/json/array.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/watch.hpp"

namespace corvane {

struct PeerRecord {
  std::string label;
  std::string host;  // IPv4, dotted decimal
  std::uint16_t port = 0;
  std::string fingerprint;
  friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};
using PeerList = std::vector<PeerRecord>;

// The wire form: objects with keys fingerprint, host, label, port.
boost::json::array peers_to_json(const PeerList& peers);

namespace discovery {

inline constexpr const char* kServiceType = "_corvane._tcp.local.";
// How many peers the table holds; a network that shows more is not one this list is for.
inline constexpr std::size_t kMaxPeers = 256;

// "Corvane on {}" with the host name (invalid UTF-8 replaced), cut to a whole character within the 63-byte label.
std::string instance_name(std::string_view host_name);
// "corvane-" and the first 12 ASCII letters and digits of the fingerprint (the host label, before ".local.").
std::string host_label(std::string_view fingerprint);

// Peers by the key of their full service name, capped at a number of entries. Each change reports whether the
// table is now different, which is what decides whether a new list is published.
class PeerTable {
 public:
  explicit PeerTable(std::size_t capacity = kMaxPeers) : capacity_(capacity) {}
  // Inserts or replaces; false when the record was already there unchanged, or when the table is full.
  bool put(const std::string& key, PeerRecord record);
  bool remove(const std::string& key);
  // Makes the table hold exactly `wanted` (as far as the cap allows); true when anything changed.
  bool assign(const std::map<std::string, PeerRecord>& wanted);
  PeerList list() const;
  std::size_t size() const { return peers_.size(); }

 private:
  std::size_t capacity_;
  std::map<std::string, PeerRecord> peers_;
};

}  // namespace discovery

class DiscoveryEngine;

// The running responder and browser, and a receiver of its peer list. Held in the service state while discovery
// is on; destroying it is the only stop.
struct DiscoveryHandle {
  DiscoveryHandle(std::shared_ptr<DiscoveryEngine> engine, WatchReceiver<PeerList> peers);
  ~DiscoveryHandle();
  DiscoveryHandle(const DiscoveryHandle&) = delete;
  DiscoveryHandle& operator=(const DiscoveryHandle&) = delete;

  PeerList current() const { return peers_.get(); }
  // A receiver of its own for a session: the current list counts as seen.
  WatchReceiver<PeerList> subscribe() const;

 private:
  std::shared_ptr<DiscoveryEngine> engine_;
  WatchReceiver<PeerList> peers_;
};

struct DiscoveryOptions {
  std::string fingerprint;
  std::uint16_t port = 0;
  // For tests: the host name instead of the system's, the address instead of the LAN address choice.
  std::optional<std::string> host_name;
  std::optional<std::string> address;
};

struct DiscoveryStart {
  std::shared_ptr<DiscoveryHandle> handle;  // none when discovery can't run
  bool advertising = false;
  std::string reason;  // why there is no handle, or why it only browses
};

// Never fails: what stops discovery is logged once and returned as `reason`. Opens sockets and lists interfaces;
// call it off the event loop.
DiscoveryStart start_discovery(DiscoveryOptions options);

}  // namespace corvane
