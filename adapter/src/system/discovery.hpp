#pragma once
// Local network discovery: this Adapter advertised as a DNS-SD service over multicast DNS, and the other Adapters
// on the network found by browsing for the same service type. Our own responder and browser (system/mdns_wire
// for the packets): one UDP socket on port 5353 shared with any desktop responder (SO_REUSEADDR/SO_REUSEPORT),
// the group joined on each IPv4 interface, driven by an io_context on a thread of its own ("mDNS_daemon") so
// that nothing here ever runs on the service's event loop.
//
// The peer list is a Watch: the browser publishes a new list only when the table of peers changes, so a peer that
// announces itself again and again causes no notification at all, and changes that come faster than one per
// `kPublishInterval` are published together at its end. Releasing the handle sends goodbyes (every record with TTL
// 0), ends the browser, closes the Watch (sessions stop listening) and joins the thread.
//
// What the LAN can do to the lists is bounded: TTLs are taken as at most `kMaxTtl`; one source address has at most
// `kMaxPerSource` names in the caches; what one source announces is kept apart from what another announces under the
// same name (two machines with the same host name are two peers, never one record made of both); and a full cache or
// table gives up its oldest unverified entries (a peer whose address is not the one its records came from) for a
// newcomer, so names announced in bulk never keep a real Adapter out.

#include <boost/json/array.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/channel.hpp"
#include "async/watch.hpp"
#include "system/mdns_wire.hpp"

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
// What the caches hold beside the table: names seen but not (yet) resolved are bounded too.
inline constexpr std::size_t kMaxCachedNames = 512;
// Names (service instances, and host names) one source address may have in the caches: a machine runs a few
// Adapters at most.
inline constexpr std::size_t kMaxPerSource = 8;
// The longest TTL believed (RFC 6762 §10's 75 minutes); a larger one is taken as this.
inline constexpr std::uint32_t kMaxTtl = 4500;
// The peer list goes out at most once per this; changes in between are published together.
inline constexpr std::chrono::milliseconds kPublishInterval{250};

using Clock = std::chrono::steady_clock;

// A received TTL as it is kept.
constexpr std::uint32_t capped_ttl(std::uint32_t ttl) {
  return ttl < kMaxTtl ? ttl : kMaxTtl;
}
// How long after its receipt a record of `ttl` seconds is asked for again: at 80% of its lifetime (RFC 6762 §5.2),
// computed in 64 bits.
constexpr std::chrono::milliseconds refresh_after(std::uint32_t ttl) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(ttl) * 800);
}

// "Corvane on {}" with the host name (invalid UTF-8 replaced), cut to a whole character within the 63-byte label.
std::string instance_name(std::string_view host_name);
// "corvane-" and the first 12 ASCII letters and digits of the fingerprint (the host label, before ".local.").
std::string host_label(std::string_view fingerprint);

// A peer the caches resolved, as the table is offered it.
struct Resolved {
  PeerRecord record;
  // Its address is the one its records came from.
  bool verified = false;
  // When its name was first seen from its source.
  Clock::time_point first_seen{};
};

// Peers by the key of their full service name and source, capped at a number of entries. Each change reports whether
// the table is now different, which is what decides whether a new list is published.
class PeerTable {
 public:
  explicit PeerTable(std::size_t capacity = kMaxPeers) : capacity_(capacity) {}
  // Inserts or replaces; false when the record was already there unchanged, or when the table is full.
  bool put(const std::string& key, PeerRecord record);
  bool remove(const std::string& key);
  // Makes the table hold exactly `wanted` (as far as the cap allows); true when anything changed.
  bool assign(const std::map<std::string, PeerRecord>& wanted);
  // The same, choosing what the cap keeps: the verified peers, then the newest unverified ones (a full table gives
  // up its oldest unverified entries for a newcomer).
  bool assign_resolved(const std::map<std::string, Resolved>& wanted);
  PeerList list() const;
  std::size_t size() const { return peers_.size(); }

 private:
  std::size_t capacity_;
  std::map<std::string, PeerRecord> peers_;
};

// The browser's caches of service instances (SRV, TXT) and host addresses (A), each entry under its name and the
// address it came from, and what they resolve to. No clock or socket of its own: tests drive it with messages.
class PeerCache {
 public:
  PeerCache(std::string own_fingerprint, mdns::Name service);

  // The records of a response from `source` (the sender's IPv4 address), our own records taken out already; returns
  // the questions to ask for what is still missing.
  std::vector<mdns::Question> on_response(const mdns::Message& message, const std::string& source, Clock::time_point now);
  // Drops what expired; returns the questions that refresh what is about to.
  std::vector<mdns::Question> sweep(Clock::time_point now);
  // Every instance whose service, text and address are known and whose fingerprint is another Adapter's.
  std::map<std::string, Resolved> resolved() const;

  std::size_t instances() const { return instances_.size(); }
  std::size_t hosts() const { return hosts_.size(); }

 private:
  template <class T>
  struct Cached {
    T value;
    Clock::time_point received;
    std::uint32_t ttl = 0;
    bool refresh_asked = false;

    Clock::time_point expiry() const { return received + std::chrono::seconds(ttl); }
    bool refresh_due(Clock::time_point now) const { return !refresh_asked && now >= received + refresh_after(ttl); }
  };
  struct Instance {
    mdns::Name name;
    std::string source;
    Clock::time_point first_seen;
    std::optional<Cached<mdns::SrvData>> srv;
    std::optional<Cached<std::vector<std::string>>> txt;
  };
  struct Host {
    mdns::Name name;
    std::string source;
    Cached<std::array<std::uint8_t, 4>> a;
  };

  bool is_instance_name(const mdns::Name& name) const;
  // The instance of that name from that source, made when there is room (none otherwise).
  Instance* instance_for(const mdns::Name& name, const std::string& source, Clock::time_point now);
  bool verified(const Instance& in) const;
  std::size_t from_source(const std::string& source, bool hosts) const;

  std::string own_fingerprint_;
  mdns::Name service_;
  std::map<std::string, Instance> instances_;
  std::map<std::string, Host> hosts_;
};

// Paces the publication of the peer list: a change goes out at once when the last went out at least `interval` ago;
// otherwise it is held, and all held changes go out together when the interval ends.
class PublishPacer {
 public:
  explicit PublishPacer(Clock::duration interval = kPublishInterval) : interval_(interval) {}
  // A change at `now`: true when it is to be published now; otherwise it waits for `held_until`.
  bool change(Clock::time_point now);
  // True when a held change is to be published now.
  bool release(Clock::time_point now);
  std::optional<Clock::time_point> held_until() const;

 private:
  Clock::duration interval_;
  std::optional<Clock::time_point> last_;
  bool held_ = false;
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
