#pragma once
// Slows down whoever presents wrong tokens. The pairing token is short enough to type, so what keeps it from being
// guessed is how few guesses anyone gets: a failed check is answered only after a delay that grows with the failures
// of its source, and the failures of every source that isn't this machine together are answered no faster than one
// per `remote_spacing`.
//
// The presented token is checked as soon as the request arrives and a right one is answered at once: nobody waits
// behind a flood, the local browser least of all. What a guesser needs is many checks, and every check holds a
// connection until its answer goes out; the listeners' connection limits bound how many such connections one source
// (and the LAN as a whole) may hold, and so how many guesses are in flight.
//
// Sources: an IPv4 address; an IPv6 address by its /64 (one machine may have many); the whole loopback as one, since
// a local process can pick any of 127/8 as its source. Only the loopback is exempt from the overall limit, so a LAN
// flood never slows the local browser's own mistakes.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace corvane {

class AuthThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  struct Limits {
    // Failures of one source answered without delay (a mistyped token, a stale tab).
    unsigned free_failures = 3;
    // The delay after them, doubled with each further failure up to `max_delay`.
    Clock::duration first_delay = std::chrono::milliseconds(250);
    Clock::duration max_delay = std::chrono::seconds(15);
    // A source without a failure for this long starts afresh.
    Clock::duration forget_after = std::chrono::minutes(10);
    // Failed checks of all sources other than the loopback, together: at most one answered per this.
    Clock::duration remote_spacing = std::chrono::milliseconds(500);
    // Sources remembered; past it the forgotten ones go first, and a source with no room shares one record with
    // the others that found none.
    std::size_t max_sources = 8192;
  };

  AuthThrottle() = default;
  explicit AuthThrottle(Limits limits) : limits_(limits) {}

  // Records a failed token check by `source` at `now`; returns when its answer may go out (`now` for no delay).
  // Thread-safe.
  Clock::time_point failed(const boost::asio::ip::address& source, Clock::time_point now);
  // Whether the source's own delay after its last failure still runs at `now` (the overall LAN limit aside): a
  // listener that throttles by refusing rather than holding asks this first. Thread-safe.
  bool holding(const boost::asio::ip::address& source, Clock::time_point now);

  // The record a source counts under: "loopback", an IPv4 address, or an IPv6 /64 ("2001:db8:1:2::/64").
  static std::string source_key(const boost::asio::ip::address& source);
  static bool is_loopback(const boost::asio::ip::address& source);

 private:
  struct Source {
    std::uint64_t failures = 0;
    Clock::time_point last{};
  };

  Source& source_for(const std::string& key, Clock::time_point now);
  // The delay a source has earned with its failures.
  Clock::duration delay_after(std::uint64_t failures) const;

  Limits limits_;
  std::mutex mutex_;
  std::unordered_map<std::string, Source> sources_;
  Clock::time_point remote_next_{};
};

}  // namespace corvane
