/*
 * Keeps one failure record per source key and turns each failure into a release time. failed() and
 * holding() lock the mutex and map the address through source_key; source_for and delay_after are
 * called only under that lock. Remote failures also share one schedule, remote_next_, that spaces
 * them apart.
 */
#include "http/auth_throttle.hpp"

#include <algorithm>

namespace corvane {

namespace asio = boost::asio;

namespace {

asio::ip::address unmapped(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

bool AuthThrottle::is_loopback(const asio::ip::address& source) {
  return unmapped(source).is_loopback();
}

std::string AuthThrottle::source_key(const asio::ip::address& source) {
  auto a = unmapped(source);
  if (a.is_loopback()) return "loopback";
  if (a.is_v4()) return a.to_string();
  auto bytes = a.to_v6().to_bytes();
  // Zeroing the last eight bytes keeps the /64 prefix, so 2001:db8:1:2:aaaa::1 keys as
  // "2001:db8:1:2::/64".
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

AuthThrottle::Source& AuthThrottle::source_for(const std::string& key, Clock::time_point now) {
  if (auto it = sources_.find(key); it != sources_.end()) return it->second;
  if (sources_.size() >= limits_.max_sources)
    std::erase_if(sources_, [&](const auto& entry) { return now - entry.second.last > limits_.forget_after; });
  // Still full after dropping idle records: the newcomer shares the "*" record.
  if (sources_.size() >= limits_.max_sources) return sources_["*"];
  return sources_[key];
}

AuthThrottle::Clock::duration AuthThrottle::delay_after(std::uint64_t failures) const {
  if (failures <= limits_.free_failures) return Clock::duration::zero();
  // With the defaults, failure 4 waits 250 ms, failure 6 waits 1 s, and failure 10 reaches 16 s,
  // capped at 15 s. The 30-doubling cap and the loop's stop keep the value from overflowing.
  auto doublings = std::min<std::uint64_t>(failures - limits_.free_failures - 1, 30);
  auto delay = limits_.first_delay;
  for (std::uint64_t i = 0; i < doublings && delay < limits_.max_delay; ++i) delay *= 2;
  return std::min(delay, limits_.max_delay);
}

bool AuthThrottle::holding(const asio::ip::address& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  auto it = sources_.find(source_key(source));
  if (it == sources_.end()) return false;
  // A source with no record is never held.
  return now < it->second.last + delay_after(it->second.failures);
}

AuthThrottle::Clock::time_point AuthThrottle::failed(const asio::ip::address& source, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  Source& s = source_for(source_key(source), now);
  // A source quiet longer than forget_after restarts at zero, so it gets its free failures again.
  if (s.failures > 0 && now - s.last > limits_.forget_after) s.failures = 0;
  ++s.failures;
  s.last = now;
  Clock::time_point release = now + delay_after(s.failures);
  if (!is_loopback(source)) {
    // Slots in the order the failures came: however many sources a LAN guesser uses, the checks it gets answered
    // come no faster than one per spacing.
    auto slot = std::max(now, remote_next_);
    remote_next_ = slot + limits_.remote_spacing;
    release = std::max(release, slot);
  }
  return release;
}

}  // namespace corvane
