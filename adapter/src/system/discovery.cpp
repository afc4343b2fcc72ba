/*
 * Runs mDNS service discovery for the Adapter: it advertises one service instance on a chosen IPv4
 * address and browses the same service type to build a list of peers. start_discovery opens and
 * binds the socket, picks the address, joins the multicast group, builds the own records and then
 * starts a DiscoveryEngine, whose single thread runs a receive loop, the startup announcements and
 * queries, and a once-a-second sweep. Responses from other machines feed a PeerCache keyed by name
 * and sending address. Resolved instances are copied into a bounded PeerTable, and a PublishPacer
 * limits how often the table's list goes out through the watch channel that DiscoveryHandle gives
 * to subscribers. Queries are answered from the own records, by unicast or multicast as the asker
 * needs.
 */
#include "system/discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <pthread.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>

#include <chrono>
#include <set>
#include <thread>

#include "async/use_nothrow.hpp"
#include "base/utf8.hpp"
#include "core/identity.hpp"
#include "core/logging.hpp"
#include "json/json_strict.hpp"
#include "system/mdns_wire.hpp"

namespace corvane {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr const char* kDiscoveryLog = "corvane_adapter::discovery";
using MdnsClock = std::chrono::steady_clock;

// RFC 6762 §10: host records 120 s, the others 75 minutes.
constexpr std::uint32_t kHostTtl = 120;
// 4500 s is the 75 minutes above; it is used for the PTR and TXT records, while SRV and A take
// kHostTtl.
constexpr std::uint32_t kOtherTtl = 4500;
// A record this responder multicast is not multicast again within this time (RFC 6762 §6).
constexpr auto kMulticastInterval = std::chrono::seconds(1);
// How often the engine expires cached peer records, asks for records due a refresh and brings the
// peer table up to date.
constexpr auto kSweepInterval = std::chrono::seconds(1);
// Legacy unicast answers carry at most this TTL (RFC 6762 §6.7).
constexpr std::uint32_t kLegacyTtl = 10;

std::string ipv4_text(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

// Two records hold the same data (TTL and cache-flush bit aside).
bool same_data(const mdns::Record& a, const mdns::Record& b) {
  // Used both to recognise our own records heard back through the multicast loop and to match
  // known answers in a query. Names compare through names_equal, all other fields byte for byte.
  return a.type == b.type && mdns::names_equal(a.name, b.name) && a.a == b.a && mdns::names_equal(a.ptr, b.ptr) &&
         a.srv.port == b.srv.port && a.srv.priority == b.srv.priority && a.srv.weight == b.srv.weight &&
         mdns::names_equal(a.srv.target, b.srv.target) && a.txt == b.txt && a.raw == b.raw;
}

std::string system_host_name() {
  char buffer[256] = {};
  // The buffer is zeroed and gethostname may fill at most 255 bytes, so the last byte stays NUL
  // even when the name is cut. Any failure falls back to "localhost".
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
  return buffer;
}

}  // namespace

// One JSON object per peer with the keys fingerprint, host, label and port, in the order of the
// list.
boost::json::array peers_to_json(const PeerList& peers) {
  boost::json::array out;
  out.reserve(peers.size());
  for (const auto& p : peers) {
    boost::json::object o;
    o["fingerprint"] = p.fingerprint;
    o["host"] = p.host;
    o["label"] = p.label;
    o["port"] = p.port;
    out.push_back(json::sorted(std::move(o)));
  }
  return out;
}

namespace discovery {

// The host name passes through utf8::lossy, so the label is built from valid UTF-8 before it is
// cut to the DNS label limit.
std::string instance_name(std::string_view host_name) {
  std::string name = "Corvane on " + utf8::lossy(host_name);
  if (name.size() <= mdns::kMaxLabel) return name;
  // Cut before the character the limit falls in: a continuation byte (10xxxxxx) never starts the kept tail.
  std::size_t cut = mdns::kMaxLabel;
  while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
  // Example: if the limit falls on the second byte of a two-byte character, cut steps back one
  // byte and the whole character is dropped rather than split.
  name.resize(cut);
  return name;
}

// Builds the host label from the first 12 ASCII letters and digits of the fingerprint, skipping
// all other characters. For example "AB:cd:12:34:ef:56:78" gives "corvane-ABcd1234ef56". An empty
// fingerprint gives just "corvane-".
std::string host_label(std::string_view fingerprint) {
  std::string inner;
  for (char c : fingerprint) {
    if (inner.size() == 12) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) inner.push_back(c);
  }
  return "corvane-" + inner;
}

// Returns true only when the table changed. A new key is refused with false once capacity_ entries
// are held, and a record equal to the stored one is not a change.
bool PeerTable::put(const std::string& key, PeerRecord record) {
  auto it = peers_.find(key);
  if (it == peers_.end()) {
    if (peers_.size() >= capacity_) return false;
    peers_.emplace(key, std::move(record));
    return true;
  }
  if (it->second == record) return false;
  it->second = std::move(record);
  return true;
}

bool PeerTable::remove(const std::string& key) {
  return peers_.erase(key) > 0;
}

// Makes the table hold exactly the wanted keys, as far as capacity allows. Keys no longer wanted
// are erased first, so their places are free before new keys are put.
bool PeerTable::assign(const std::map<std::string, PeerRecord>& wanted) {
  bool changed = false;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (!wanted.contains(it->first)) {
      it = peers_.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  for (const auto& [key, record] : wanted) changed |= put(key, record);
  return changed;
}

// When more peers are wanted than the table can hold, verified peers come first and, within each
// group, the most recently first seen. Example: capacity 2 with a verified peer first seen at 10 s
// and unverified ones at 20 s and 5 s keeps the verified one and the one from 20 s.
bool PeerTable::assign_resolved(const std::map<std::string, Resolved>& wanted) {
  std::vector<const std::pair<const std::string, Resolved>*> order;
  order.reserve(wanted.size());
  for (const auto& entry : wanted) order.push_back(&entry);
  if (order.size() > capacity_) {
    // stable_sort keeps the map's key order among entries that tie on both fields, so the same
    // input always keeps the same peers.
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) {
      if (a->second.verified != b->second.verified) return a->second.verified;
      return a->second.first_seen > b->second.first_seen;
    });
    order.resize(capacity_);
  }
  std::map<std::string, PeerRecord> kept;
  for (const auto* entry : order) kept.emplace(entry->first, entry->second.record);
  return assign(kept);
}

PeerList PeerTable::list() const {
  PeerList out;
  out.reserve(peers_.size());
  for (const auto& [key, record] : peers_) out.push_back(record);
  return out;
}

PeerCache::PeerCache(std::string own_fingerprint, mdns::Name service)
    : own_fingerprint_(std::move(own_fingerprint)), service_(std::move(service)) {}

// An instance name is exactly one label in front of the service name, e.g. "Corvane on x" followed
// by the service labels. Deeper or unrelated names are ignored.
bool PeerCache::is_instance_name(const mdns::Name& name) const {
  return name.size() == service_.size() + 1 && mdns::name_ends_with(name, service_);
}

// Counts the host entries (hosts true) or instance entries (hosts false) held for one sending
// address, for the per-source share limit.
std::size_t PeerCache::from_source(const std::string& source, bool hosts) const {
  std::size_t n = 0;
  if (hosts) {
    for (const auto& [key, host] : hosts_) n += host.source == source;
  } else {
    for (const auto& [key, in] : instances_) n += in.source == source;
  }
  return n;
}

// An instance is verified when its SRV target has an A record from the same sender whose address
// is the sender's own address, i.e. the machine describes itself rather than some other host.
bool PeerCache::verified(const Instance& in) const {
  if (!in.srv) return false;
  auto host = hosts_.find(mdns::name_key(in.srv->value.target) + "@" + in.source);
  return host != hosts_.end() && ipv4_text(host->second.a.value) == in.source;
}

// Returns the existing entry for this name and sender, or makes one. It returns nullptr when room
// is needed and every candidate is verified, and callers then drop the record.
PeerCache::Instance* PeerCache::instance_for(const mdns::Name& name, const std::string& source, Clock::time_point now) {
  const auto key = mdns::name_key(name) + "@" + source;
  if (auto it = instances_.find(key); it != instances_.end()) return &it->second;
  // Full (the source's share, or the whole cache): the oldest entry that is not verified makes room (of the same
  // source for its share); when all are verified, the newcomer finds none.
  const bool source_full = from_source(source, false) >= kMaxPerSource;
  // When the source's share is full, only that source's entries are candidates; when only the
  // whole cache is full, any source's unverified entry may go.
  if (source_full || instances_.size() >= kMaxCachedNames) {
    auto victim = instances_.end();
    for (auto it = instances_.begin(); it != instances_.end(); ++it) {
      if (source_full && it->second.source != source) continue;
      if (!verified(it->second) && (victim == instances_.end() || it->second.first_seen < victim->second.first_seen))
        victim = it;
    }
    if (victim == instances_.end()) return nullptr;
    instances_.erase(victim);
  }
  return &instances_.emplace(key, Instance{name, source, now, std::nullopt, std::nullopt}).first->second;
}

// Takes one response from one sender and updates the instance and host caches. It returns the SRV,
// TXT and A questions still needed to resolve what the response announced, each name and type
// asked at most once.
std::vector<mdns::Question> PeerCache::on_response(const mdns::Message& m, const std::string& source,
                                                   Clock::time_point now) {
  std::vector<mdns::Question> missing;
  std::set<std::string> asked;
  // The set key joins the name key with the type as one char, so a repeated PTR in the same
  // message does not add a second question.
  auto ask = [&](const mdns::Name& name, std::uint16_t type) {
    if (asked.insert(mdns::name_key(name) + static_cast<char>(type)).second)
      missing.push_back(mdns::Question{name, type, mdns::kClassIn, false});
  };
  // What one source says is kept under its own key: another machine never adds to it or takes from it.
  auto key_of = [&](const mdns::Name& name) { return mdns::name_key(name) + "@" + source; };
  std::vector<const mdns::Record*> records;
  for (const auto& r : m.answers) records.push_back(&r);
  for (const auto& r : m.additionals) records.push_back(&r);
  // Answers are processed before additionals, and a later record may fill in what an earlier one
  // asked for, so the questions are filtered only after the loop.
  for (const mdns::Record* r : records) {
    if (r->klass != mdns::kClassIn) continue;
    // capped_ttl bounds the received TTL; a TTL of 0 is a goodbye and removes the record at once
    // instead of caching it.
    const std::uint32_t ttl = capped_ttl(r->ttl);
    switch (r->type) {
      case mdns::kTypePtr: {
        // Only PTRs from our service type to a proper instance name are taken. A goodbye PTR drops
        // the whole instance for this sender.
        if (!mdns::names_equal(r->name, service_) || !is_instance_name(r->ptr)) break;
        if (ttl == 0) {
          instances_.erase(key_of(r->ptr));
          break;
        }
        // A PTR alone resolves nothing, so the instance's SRV and TXT are asked for if not yet
        // held.
        if (Instance* in = instance_for(r->ptr, source, now)) {
          if (!in->srv) ask(r->ptr, mdns::kTypeSrv);
          if (!in->txt) ask(r->ptr, mdns::kTypeTxt);
        }
        break;
      }
      case mdns::kTypeSrv: {
        if (!is_instance_name(r->name)) break;
        if (ttl == 0) {
          if (auto it = instances_.find(key_of(r->name)); it != instances_.end()) it->second.srv.reset();
          break;
        }
        Instance* in = instance_for(r->name, source, now);
        if (!in) break;
        in->srv = Cached<mdns::SrvData>{r->srv, now, ttl};
        // The target's address is asked for only when no A record for it from this sender is
        // cached.
        if (!hosts_.contains(key_of(r->srv.target))) ask(r->srv.target, mdns::kTypeA);
        break;
      }
      case mdns::kTypeTxt: {
        if (!is_instance_name(r->name)) break;
        if (ttl == 0) {
          if (auto it = instances_.find(key_of(r->name)); it != instances_.end()) it->second.txt.reset();
          break;
        }
        if (Instance* in = instance_for(r->name, source, now))
          in->txt = Cached<std::vector<std::string>>{r->txt, now, ttl};
        break;
      }
      case mdns::kTypeA: {
        const auto key = key_of(r->name);
        if (ttl == 0) {
          hosts_.erase(key);
          break;
        }
        if (!hosts_.contains(key)) {
          // Example: a sender at its share limit sends a new host name. Its oldest name whose
          // address is not the sender's own is evicted. If every name of that sender points at the
          // sender itself, the new A record is dropped.
          if (from_source(source, true) >= kMaxPerSource) {
            // The source's share is full: its oldest name for an address not its own makes room.
            auto victim = hosts_.end();
            for (auto it = hosts_.begin(); it != hosts_.end(); ++it)
              if (it->second.source == source && ipv4_text(it->second.a.value) != source &&
                  (victim == hosts_.end() || it->second.a.received < victim->second.a.received))
                victim = it;
            if (victim == hosts_.end()) break;
            hosts_.erase(victim);
          }
          // The global limit evicts the oldest host entry of any sender, whoever owns it.
          if (hosts_.size() >= kMaxCachedNames) {
            auto oldest = std::min_element(hosts_.begin(), hosts_.end(), [](const auto& a, const auto& b) {
              return a.second.a.received < b.second.a.received;
            });
            hosts_.erase(oldest);
          }
        }
        // Replaces any earlier entry for this name and sender, resetting its receive time and TTL.
        hosts_.insert_or_assign(key, Host{r->name, source, Cached<std::array<std::uint8_t, 4>>{r->a, now, ttl}});
        break;
      }
      default:
        break;
    }
  }
  // What came in the same message needs no question.
  std::erase_if(missing, [&](const mdns::Question& q) {
    // A question is dropped when its answer is now cached, or when its instance is no longer
    // cached (for example it was refused for lack of room). An unanswered SRV or TXT question
    // stays.
    if (q.type == mdns::kTypeA) return hosts_.contains(key_of(q.name));
    auto it = instances_.find(key_of(q.name));
    if (it == instances_.end()) return true;
    return q.type == mdns::kTypeSrv ? it->second.srv.has_value() : it->second.txt.has_value();
  });
  return missing;
}

// Expires SRV, TXT and A data whose TTL has run out and collects refresh questions for data that
// refresh_due reports. An instance with neither SRV nor TXT left is removed.
std::vector<mdns::Question> PeerCache::sweep(Clock::time_point now) {
  std::vector<mdns::Question> refresh;
  for (auto it = instances_.begin(); it != instances_.end();) {
    Instance& in = it->second;
    if (in.srv && now >= in.srv->expiry()) in.srv.reset();
    if (in.txt && now >= in.txt->expiry()) in.txt.reset();
    if (!in.srv && !in.txt) {
      it = instances_.erase(it);
      continue;
    }
    if (in.srv && in.srv->refresh_due(now)) {
      // The flag is set on the cached value before the question goes out.
      in.srv->refresh_asked = true;
      refresh.push_back(mdns::Question{in.name, mdns::kTypeSrv, mdns::kClassIn, false});
    }
    if (in.txt && in.txt->refresh_due(now)) {
      in.txt->refresh_asked = true;
      refresh.push_back(mdns::Question{in.name, mdns::kTypeTxt, mdns::kClassIn, false});
    }
    ++it;
  }
  // Expired host entries are erased before refresh questions are collected, so no question is
  // asked for a name that just expired.
  std::erase_if(hosts_, [&](const auto& entry) { return now >= entry.second.a.expiry(); });
  for (auto& [key, host] : hosts_) {
    if (!host.a.refresh_due(now)) continue;
    host.a.refresh_asked = true;
    refresh.push_back(mdns::Question{host.name, mdns::kTypeA, mdns::kClassIn, false});
  }
  return refresh;
}

// Joins each instance with its SRV, TXT and the A record of the SRV target from the same sender.
// An instance missing any of these, with no or an empty fingerprint in its TXT, or carrying our
// own fingerprint, is left out.
std::map<std::string, Resolved> PeerCache::resolved() const {
  std::map<std::string, Resolved> out;
  for (const auto& [key, in] : instances_) {
    if (!in.srv || !in.txt) continue;
    auto host = hosts_.find(mdns::name_key(in.srv->value.target) + "@" + in.source);
    if (host == hosts_.end()) continue;
    auto fingerprint = mdns::txt_value(in.txt->value, "fingerprint");
    if (!fingerprint || fingerprint->empty() || *fingerprint == own_fingerprint_) continue;
    auto label = mdns::txt_value(in.txt->value, "label");
    // The label falls back to the instance name's text when the TXT has no label entry. The
    // verified flag is set by the same test as verified().
    out.emplace(key, Resolved{PeerRecord{label ? *label : mdns::name_text(in.name), ipv4_text(host->second.a.value),
                                         in.srv->value.port, *fingerprint},
                              ipv4_text(host->second.a.value) == in.source, in.first_seen});
  }
  return out;
}

// Returns true when a new list may go out now: nothing is held and no list went out within
// interval_. Otherwise the change is held until release. Example with interval_ T: change at 0
// gives true; change at 0.3T is held, and held_until is T.
bool PublishPacer::change(Clock::time_point now) {
  if (!held_ && (!last_ || now - *last_ >= interval_)) {
    last_ = now;
    return true;
  }
  held_ = true;
  return false;
}

bool PublishPacer::release(Clock::time_point now) {
  // Sends the held change once interval_ has passed since the last send, restarting the interval
  // from now. Without a held change it does nothing.
  if (!held_ || (last_ && now - *last_ < interval_)) return false;
  held_ = false;
  last_ = now;
  return true;
}

std::optional<Clock::time_point> PublishPacer::held_until() const {
  if (!held_) return std::nullopt;
  // With a held change and no earlier send, the returned time is the clock's epoch, so a timer set
  // to it fires at once.
  return last_ ? *last_ + interval_ : Clock::time_point{};
}

}  // namespace discovery

// All state below is touched only on the engine's own thread, except `stop`, which hands over to it and joins.
class DiscoveryEngine {
 public:
  // cache_ is built from own_fingerprint_ and service_, which are declared before it and so
  // already initialised here.
  DiscoveryEngine(std::string fingerprint, WatchSender<PeerList> sender)
      : own_fingerprint_(std::move(fingerprint)), sender_(std::move(sender)), cache_(own_fingerprint_, service_) {}
  // Stopping here sends the goodbyes and joins the thread before any member is destroyed. It does
  // nothing when run was never called.
  ~DiscoveryEngine() { stop(); }

  // The order is fixed: open, close-on-exec, address and port reuse, then bind to the mDNS port on
  // all addresses. The first error stops the sequence and is returned as text.
  std::expected<void, std::string> open_socket() {
    boost::system::error_code ec;
    socket_.open(udp::v4(), ec);
    // Asio opens sockets without close-on-exec: a shell or an opener started later must not inherit this one.
    if (!ec && ::fcntl(socket_.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
      ec = boost::system::error_code(errno, boost::system::system_category());
    // Reuse options must be set before bind, or the bind fails while another responder holds the
    // port.
    if (!ec) socket_.set_option(udp::socket::reuse_address(true), ec);
    if (!ec) {
      // A desktop responder (Avahi) may hold the port too: every socket on it gets each multicast datagram.
      int on = 1;
      if (::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
        ec = boost::system::error_code(errno, boost::system::system_category());
    }
    if (!ec) socket_.bind(udp::endpoint(asio::ip::address_v4::any(), mdns::kPort), ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }

  // The group on every IPv4 interface that can carry it (so answers to our queries arrive whichever way they come);
  // what we send leaves by the interface of the advertised address.
  std::expected<void, std::string> join(const asio::ip::address_v4& address) {
    const auto group = asio::ip::make_address_v4(mdns::kGroup);
    boost::system::error_code ec;
    socket_.set_option(asio::ip::multicast::join_group(group, address), ec);
    // address_in_use means the socket is already a member on this interface, which is accepted.
    if (ec && ec != boost::system::errc::address_in_use) return std::unexpected(ec.message());
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) == 0) {
      for (const ifaddrs* a = list; a; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP) || !(a->ifa_flags & IFF_MULTICAST) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        const asio::ip::address_v4 other(ntohl(sin->sin_addr.s_addr));
        if (other == address) continue;
        boost::system::error_code ignored;
        // Joins on other interfaces are best effort; an interface that refuses is skipped.
        socket_.set_option(asio::ip::multicast::join_group(group, other), ignored);
      }
      ::freeifaddrs(list);
    }
    socket_.set_option(asio::ip::multicast::outbound_interface(address), ec);
    // Hop limit 255 as mDNS expects; the loopback and outbound interface settings apply to every
    // later send.
    if (!ec) socket_.set_option(asio::ip::multicast::hops(255), ec);
    // Another Adapter on this same machine hears us only through the loop; our own echo is recognised and dropped.
    if (!ec) socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
    if (ec) return std::unexpected(ec.message());
    // group_ is set only after all options succeeded; announce, query and goodbyes send to it.
    group_ = udp::endpoint(group, mdns::kPort);
    return {};
  }

  // The records of the advertisement; an error when they can't be written (the message is built once to check).
  std::expected<void, std::string> advertise(const std::string& instance, const std::string& host,
                                             const asio::ip::address_v4& address, std::uint16_t port) {
    // The instance name is the instance label in front of the service name, and the host name is
    // the host label in front of "local".
    instance_ = service_;
    instance_.insert(instance_.begin(), instance);
    host_ = {host, "local"};
    const auto bytes = address.to_bytes();
    // The order of own_ is relied on by on_query, which reads the records by index 0 to 4.
    own_ = {mdns::make_ptr(service_, instance_, kOtherTtl),
            mdns::make_srv(instance_, port, host_, kHostTtl),
            mdns::make_txt(instance_, {"fingerprint=" + own_fingerprint_, "label=" + instance}, kOtherTtl),
            mdns::make_a(host_, {bytes[0], bytes[1], bytes[2], bytes[3]}, kHostTtl),
            mdns::make_ptr(meta_, service_, kOtherTtl)};
    mdns::Message check;
    check.flags = mdns::kFlagResponse;
    check.answers = own_;
    // If the records can't be encoded, own_ is emptied, so the engine still browses but never
    // announces, answers or sends goodbyes.
    if (auto written = mdns::write_message(check); !written) {
      own_.clear();
      return std::unexpected(written.error());
    }
    return {};
  }

  // The coroutines are queued before the thread starts, so the first io_.run finds them. io_.run
  // returns only when no work is left, which happens after shutdown closes the socket and cancels
  // the timers.
  void run() {
    asio::co_spawn(io_, receive_loop(), asio::detached);
    asio::co_spawn(io_, startup(), asio::detached);
    asio::co_spawn(io_, sweep_loop(), asio::detached);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "mDNS_daemon");
      // A failure inside one handler must not end the process from this thread; the others go on.
      for (;;) {
        try {
          io_.run();
          return;
        } catch (const std::exception& e) {
          LOG_WARN(kDiscoveryLog, "mDNS handler failed", log::field("error", e.what()));
        }
      }
    });
  }

  // shutdown runs on the engine thread, so no state is touched from two threads. After the join
  // the thread is no longer joinable, so later calls return at once.
  void stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] { shutdown(); });
    thread_.join();
  }

 private:
  void shutdown() {
    // Set first: coroutines woken by the cancellations below see it and end, and announce and
    // query send nothing more.
    stopping_ = true;
    if (!own_.empty()) {
      // Goodbyes: every record with TTL 0, so peers drop us now rather than when their caches run out.
      mdns::Message bye;
      bye.flags = mdns::kFlagResponse;
      bye.answers = own_;
      for (auto& r : bye.answers) r.ttl = 0;
      // The goodbye is sent before the socket is closed below.
      send(bye, group_);
    }
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    sweep_timer_.cancel();
    publish_timer_.cancel();
    // Sessions listening to the list stop here.
    sender_.reset();
  }

  // Sends synchronously on the engine thread; an encoding or send error is only logged and the
  // message is lost.
  void send(const mdns::Message& message, const udp::endpoint& to) {
    auto bytes = mdns::write_message(message);
    if (!bytes) {
      LOG_DEBUG(kDiscoveryLog, "mDNS message not sent", log::field("error", bytes.error()));
      return;
    }
    boost::system::error_code ec;
    socket_.send_to(asio::buffer(*bytes), to, 0, ec);
    if (ec) LOG_DEBUG(kDiscoveryLog, "mDNS send failed", log::field("error", ec.message()));
  }

  void announce() {
    if (own_.empty() || stopping_) return;
    mdns::Message m;
    m.flags = mdns::kFlagResponse;
    m.answers = own_;
    const auto now = MdnsClock::now();
    // Multicast times are kept per record type, so on_query can hold back a repeat of the same
    // type within kMulticastInterval.
    for (const auto& r : own_) last_multicast_[r.type] = now;
    send(m, group_);
  }

  void query(std::vector<mdns::Question> questions) {
    if (questions.empty() || stopping_) return;
    mdns::Message m;
    m.questions = std::move(questions);
    send(m, group_);
  }

  mdns::Question service_question() const { return mdns::Question{service_, mdns::kTypePtr, mdns::kClassIn, false}; }

  // Announcements at once and a second later (RFC 6762 §8.3); queries at 0, 1 and 3 s for peers already there.
  asio::awaitable<void> startup() {
    // Timeline: announce and query at 0 s, announce and query at 1 s, query alone at 3 s, because
    // the second wait of 2 s starts after the first.
    announce();
    query({service_question()});
    for (auto wait : {std::chrono::seconds(1), std::chrono::seconds(2)}) {
      timer_.expires_after(wait);
      auto [ec] = co_await timer_.async_wait(use_nothrow);
      // A cancelled timer means shutdown has begun, so startup ends early.
      if (ec || stopping_) co_return;
      if (wait == std::chrono::seconds(1)) announce();
      query({service_question()});
    }
  }

  asio::awaitable<void> sweep_loop() {
    for (;;) {
      sweep_timer_.expires_after(kSweepInterval);
      auto [ec] = co_await sweep_timer_.async_wait(use_nothrow);
      if (ec || stopping_) co_return;
      // Cached data ages by time alone, so this sweep is the only place expired peers leave the
      // table when no packet arrives.
      sweep(MdnsClock::now());
    }
  }

  asio::awaitable<void> receive_loop() {
    std::string buffer(mdns::kMaxMessage, '\0');
    for (;;) {
      udp::endpoint from;
      // The buffer is reused across packets; only the first n bytes belong to the current
      // datagram.
      auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), from, use_nothrow);
      if (stopping_) co_return;
      if (ec) {
        // Aborted and bad-descriptor errors follow the socket being closed; any other receive
        // error skips just that datagram.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
        continue;
      }
      auto message = mdns::read_message(std::string_view(buffer.data(), n));
      if (!message) {
        LOG_DEBUG(kDiscoveryLog, "mDNS packet refused", log::field("peer", from.address().to_string()),
                  log::field("error", message.error()));
        continue;
      }
      if (message->is_response())
        on_response(*message, from);
      else
        on_query(*message, from);
    }
  }

  bool is_own(const mdns::Record& r) const {
    for (const auto& own : own_)
      if (same_data(own, r)) return true;
    return false;
  }

  void on_response(const mdns::Message& m, const udp::endpoint& from) {
    // Our own records (heard through the loop) are not a peer's.
    mdns::Message theirs;
    for (const auto& r : m.answers)
      if (!is_own(r)) theirs.answers.push_back(r);
    for (const auto& r : m.additionals)
      if (!is_own(r)) theirs.additionals.push_back(r);
    // Questions the cache still needs go out by multicast right away, then the peer table follows
    // the cache.
    query(cache_.on_response(theirs, from.address().to_string(), MdnsClock::now()));
    sync_table();
  }

  void sweep(MdnsClock::time_point now) {
    query(cache_.sweep(now));
    sync_table();
  }

  // The table follows the caches. A new list goes out only when the table changed, and no more often than the pacer
  // lets it: what changes in between goes out together.
  void sync_table() {
    // Nothing happens when the resolved peers leave the table as it was.
    if (!table_.assign_resolved(cache_.resolved())) return;
    if (pacer_.change(MdnsClock::now())) {
      publish();
      return;
    }
    // At most one wait is pending. Changes made meanwhile are already in table_, so the single
    // publish sends them all.
    if (publish_armed_) return;
    publish_armed_ = true;
    // held_until has a value here, because change just returned false and so set held_.
    publish_timer_.expires_at(*pacer_.held_until());
    publish_timer_.async_wait([this](const boost::system::error_code& ec) {
      publish_armed_ = false;
      if (ec || stopping_) return;
      if (pacer_.release(MdnsClock::now())) publish();
    });
  }

  void publish() {
    if (sender_) sender_->send(table_.list());
  }

  // Answers only questions about our own names, collecting answers and additional records by
  // pointer so each record appears once in each list. Nothing is sent when no answer remains after
  // known-answer suppression.
  void on_query(const mdns::Message& m, const udp::endpoint& from) {
    if (own_.empty()) return;
    const mdns::Record& ptr = own_[0];
    const mdns::Record& srv = own_[1];
    const mdns::Record& txt = own_[2];
    const mdns::Record& a = own_[3];
    const mdns::Record& meta = own_[4];
    std::vector<const mdns::Record*> answers;
    std::vector<const mdns::Record*> extra;
    // A message with no questions never counts as all unicast. Questions that match none of our
    // names do not change the flag.
    bool all_unicast = !m.questions.empty();
    auto add = [](std::vector<const mdns::Record*>& list, const mdns::Record& r) {
      if (std::find(list.begin(), list.end(), &r) == list.end()) list.push_back(&r);
    };
    for (const auto& q : m.questions) {
      const bool any = q.type == mdns::kTypeAny;
      bool matched = true;
      if (mdns::names_equal(q.name, service_) && (any || q.type == mdns::kTypePtr)) {
        add(answers, ptr);
        add(extra, srv);
        add(extra, txt);
        add(extra, a);
      } else if (mdns::names_equal(q.name, meta_) && (any || q.type == mdns::kTypePtr)) {
        add(answers, meta);
      } else if (mdns::names_equal(q.name, instance_) && (any || q.type == mdns::kTypeSrv || q.type == mdns::kTypeTxt)) {
        if (any || q.type == mdns::kTypeSrv) add(answers, srv);
        if (any || q.type == mdns::kTypeTxt) add(answers, txt);
        add(extra, a);
      } else if (mdns::names_equal(q.name, host_) && (any || q.type == mdns::kTypeA)) {
        add(answers, a);
      } else {
        matched = false;
      }
      if (matched && !q.unicast_response) all_unicast = false;
    }
    // Known answers: what the asker already holds with at least half our TTL is not sent again (RFC 6762 §7.1).
    std::erase_if(answers, [&](const mdns::Record* r) {
      // Example: our PTR carries TTL 4500; an asker listing it with TTL 2300 (at least 2250) gets
      // no PTR, while one listing it with 2000 gets it again.
      return std::any_of(m.answers.begin(), m.answers.end(),
                         [&](const mdns::Record& known) { return same_data(known, *r) && known.ttl >= r->ttl / 2; });
    });
    if (answers.empty()) return;
    // A record already in the answers is not repeated as an additional one.
    std::erase_if(extra, [&](const mdns::Record* r) { return std::find(answers.begin(), answers.end(), r) != answers.end(); });

    mdns::Message reply;
    reply.flags = mdns::kFlagResponse;
    // A source port other than the mDNS port marks a legacy resolver.
    const bool legacy = from.port() != mdns::kPort;
    for (const auto* r : answers) reply.answers.push_back(*r);
    for (const auto* r : extra) reply.additionals.push_back(*r);
    if (legacy) {
      // A plain DNS resolver asking over the group: the answer goes back to it alone, as DNS answers look.
      reply.id = m.id;
      reply.questions = m.questions;
      for (auto* section : {&reply.answers, &reply.additionals})
        for (auto& r : *section) {
          // TTLs are capped at kLegacyTtl and the cache-flush bit is cleared in both sections.
          r.ttl = std::min(r.ttl, kLegacyTtl);
          r.cache_flush = false;
        }
      send(reply, from);
      return;
    }
    // When every matched question asked for a unicast reply, it goes to the asker only, without
    // the multicast rate limit.
    if (all_unicast) {
      send(reply, from);
      return;
    }
    const auto now = MdnsClock::now();
    // Answer types multicast within the last kMulticastInterval are held back. If none remain,
    // nothing is sent, additionals included.
    std::erase_if(reply.answers, [&](const mdns::Record& r) {
      auto it = last_multicast_.find(r.type);
      return it != last_multicast_.end() && now - it->second < kMulticastInterval;
    });
    if (reply.answers.empty()) return;
    for (const auto& r : reply.answers) last_multicast_[r.type] = now;
    send(reply, group_);
  }

  // Declared first: the socket and timers are closed before the context goes.
  asio::io_context io_{1};
  // The socket, timers and thread are used only from the engine thread after run, except stop,
  // which posts to it.
  udp::socket socket_{io_};
  asio::steady_timer timer_{io_};
  asio::steady_timer sweep_timer_{io_};
  asio::steady_timer publish_timer_{io_};
  // True while publish_timer_ has a wait pending, so sync_table arms it at most once.
  bool publish_armed_ = false;
  std::thread thread_;
  // The multicast group and mDNS port; set by join and used as the target of every multicast send.
  udp::endpoint group_;
  // Set only by shutdown; the loops, announce, query and the publish callback check it before
  // acting.
  bool stopping_ = false;

  const std::string own_fingerprint_;
  std::optional<WatchSender<PeerList>> sender_;
  const mdns::Name service_ = *mdns::parse_dotted(discovery::kServiceType);
  const mdns::Name meta_ = *mdns::parse_dotted("_services._dns-sd._udp.local.");
  mdns::Name instance_;
  mdns::Name host_;
  // PTR, SRV, TXT, A, then the service-type PTR; empty when not advertising.
  std::vector<mdns::Record> own_;
  // Last time a record of each type was multicast, by announce or by a multicast reply.
  std::map<std::uint16_t, MdnsClock::time_point> last_multicast_;

  // Holds what each sender said; the table is rebuilt from it after every response and sweep.
  discovery::PeerCache cache_;
  discovery::PeerTable table_;
  discovery::PublishPacer pacer_;
};

// The handle keeps the engine alive and holds the receiving end of the peer list watch.
DiscoveryHandle::DiscoveryHandle(std::shared_ptr<DiscoveryEngine> engine, WatchReceiver<PeerList> peers)
    : engine_(std::move(engine)), peers_(std::move(peers)) {}

DiscoveryHandle::~DiscoveryHandle() {
  // Stops the engine before the handle lets go of it: goodbyes are sent and the thread is joined.
  if (engine_) engine_->stop();
}

WatchReceiver<PeerList> DiscoveryHandle::subscribe() const {
  // Each subscriber gets its own copy of the receiver, and borrow_and_update is called on the copy
  // before it is returned.
  WatchReceiver<PeerList> copy = peers_;
  copy.borrow_and_update();
  return copy;
}

// Each failure before run returns without a handle, and the engine is destroyed at once without
// running. A failure to advertise still starts the engine, which then only browses.
DiscoveryStart start_discovery(DiscoveryOptions options) {
  DiscoveryStart out;
  auto [sender, receiver] = make_watch<PeerList>(PeerList{});
  auto engine = std::make_shared<DiscoveryEngine>(options.fingerprint, std::move(sender));

  if (auto opened = engine->open_socket(); !opened) {
    LOG_WARN(kDiscoveryLog, "mDNS unavailable, discovery disabled: " + opened.error());
    out.reason = "mDNS unavailable: " + opened.error();
    return out;
  }
  std::string address_text;
  if (options.address) {
    address_text = *options.address;
  } else {
    // An explicit address in the options is used as given; otherwise pick_lan_ipv4 chooses one.
    auto lan = pick_lan_ipv4();
    if (!lan) {
      LOG_WARN(kDiscoveryLog, "no local network address found, discovery disabled: " + lan.error().message);
      out.reason = "no local network address found: " + lan.error().message;
      return out;
    }
    address_text = *lan;
  }
  boost::system::error_code ec;
  const auto address = asio::ip::make_address_v4(address_text, ec);
  if (ec) {
    LOG_WARN(kDiscoveryLog, "no local network address found, discovery disabled: " + ec.message());
    out.reason = "no local network address found: " + ec.message();
    return out;
  }
  if (auto joined = engine->join(address); !joined) {
    LOG_WARN(kDiscoveryLog, "mDNS unavailable, discovery disabled: " + joined.error());
    out.reason = "mDNS unavailable: " + joined.error();
    return out;
  }

  // The advertised label uses the given host name if any, otherwise the system's. The host label
  // comes from the fingerprint.
  const std::string instance = discovery::instance_name(options.host_name ? *options.host_name : system_host_name());
  if (auto advertised = engine->advertise(instance, discovery::host_label(options.fingerprint), address, options.port);
      !advertised) {
    LOG_WARN(kDiscoveryLog, "mDNS service info failed: " + advertised.error());
    out.reason = "mDNS service info failed: " + advertised.error();
  } else {
    out.advertising = true;
    LOG_INFO(kDiscoveryLog, "advertising this Adapter via mDNS", log::field("label", instance),
             log::field("ip", address_text), log::field("port", options.port));
  }
  // run comes after every setup step, since the engine thread then owns the socket and all state.
  engine->run();
  out.handle = std::make_shared<DiscoveryHandle>(std::move(engine), std::move(receiver));
  return out;
}

}  // namespace corvane
