#pragma once
// Which names a listener answers to. A page can make its own host name resolve to this machine (DNS rebinding) and
// then reach the Adapter as if it were its own origin, with its cookies, its cache and no cross-origin check; the
// `Host` header is the one thing such a request can't fake. So the plain listener answers only to the loopback
// names with its port, and the TLS listener only to IP literals (which no one can rebind) and the names its
// certificate was made for. Nothing here looks at Origin: media and downloads of /file come without one.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane {

struct HostRule {
  std::uint16_t port = 0;
  // The plain listener: exactly "127.0.0.1:port", "localhost:port" or "[::1]:port".
  bool loopback_only = true;
  // The TLS listener: besides any IP literal, these names (compared without regard to ASCII case). A port, when
  // the header carries one, must be `port`.
  std::vector<std::string> names;

  static HostRule loopback(std::uint16_t port) { return HostRule{port, true, {}}; }
  static HostRule lan(std::uint16_t port, std::vector<std::string> names) {
    return HostRule{port, false, std::move(names)};
  }
};

// Whether a request with this `Host` value (none when absent) is for this listener.
bool host_allowed(const HostRule& rule, std::optional<std::string_view> host);

}  // namespace corvane
