/*
 * Decides from a Host value whether a request is for this listener. The loopback rule needs one of
 * three names followed by exactly its port. The LAN rule splits off an optional port, accepts any
 * IP literal, and otherwise needs a listed name.
 */
#include "http/host_rule.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "base/ascii.hpp"

namespace corvane {

namespace {

bool is_ip_literal(std::string_view host, bool bracketed) {
  std::string text(host);
  unsigned char bytes[16];
  // Bracketed text is parsed only as IPv6 and bare text only as dotted IPv4.
  if (bracketed) return ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1;
}

bool port_is(std::string_view digits, std::uint16_t port) {
  // Five digits at most keeps the value from overflowing; leading zeros pass, so "08080" matches
  // port 8080.
  if (digits.empty() || digits.size() > 5) return false;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value == port;
}

}  // namespace

bool host_allowed(const HostRule& rule, std::optional<std::string_view> host) {
  if (!host) return false;
  std::string_view value = *host;
  if (rule.loopback_only) {
    const std::string port = ":" + std::to_string(rule.port);
    // A Host with no port, such as "localhost", fails the loopback rule.
    if (!value.ends_with(port)) return false;
    auto name = value.substr(0, value.size() - port.size());
    return name == "127.0.0.1" || name == "[::1]" || ascii_iequals(name, "localhost");
  }
  // host [":" port], where host is a name, a dotted IPv4 address or a bracketed IPv6 address.
  std::string_view name = value;
  std::optional<std::string_view> port;
  bool bracketed = false;
  if (value.starts_with('[')) {
    auto close = value.find(']');
    // After the ']' only nothing or ":port" may follow.
    if (close == std::string_view::npos) return false;
    name = value.substr(1, close - 1);
    bracketed = true;
    auto rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
    }
  } else if (auto colon = value.rfind(':'); colon != std::string_view::npos) {
    name = value.substr(0, colon);
    port = value.substr(colon + 1);
  }
  // A missing port is accepted; an empty one, as in "host:", fails.
  if (port && !port_is(*port, rule.port)) return false;
  if (name.empty()) return false;
  if (is_ip_literal(name, bracketed)) return true;
  // A bracketed name that is not valid IPv6 never matches a listed name.
  if (bracketed) return false;
  return std::any_of(rule.names.begin(), rule.names.end(),
                     [&](const std::string& allowed) { return ascii_iequals(name, allowed); });
}

}  // namespace corvane
