/*
 * Checks host_allowed against two rules, each fed the same Host value: a loopback rule on port
 * 7777 and a lan rule on port 7778 with two certificate names. The cases expect the plain rule to
 * take only loopback names with exactly ":7777". They expect the TLS rule to take IP literals and
 * the listed names, with ":7778" or no port. Both must refuse other names, trailing dots, other or
 * zero-padded ports, dotted shorthand, broken brackets, empty parts and a missing header.
 */
#include "http/host_rule.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace host_rule_test {

// One Host header value, or none, with the answer expected from each of the two rules.
struct Case {
  std::optional<std::string> host;
  bool plain;
  bool tls;
};

TEST(HostRule, LoopbackNamesOnThePlainListenerIpLiteralsAndCertificateNamesOnTls) {
  const auto plain = HostRule::loopback(7777);
  const auto tls = HostRule::lan(7778, {"localhost", "nas.example.lan"});
  for (const auto& c : std::vector<Case>{
           {"127.0.0.1:7777", true, false},
           {"localhost:7777", true, false},
           {"LocalHost:7777", true, false},
           {"[::1]:7777", true, false},
           {"127.0.0.1", false, true},
           {"localhost", false, true},
           {"127.0.0.1:7778", false, true},
           {"192.168.1.20:7778", false, true},
           {"[::1]:7778", false, true},
           {"[fe80::1]", false, true},
           {"localhost:7778", false, true},
           {"NAS.example.lan:7778", false, true},
           // What a rebound name looks like, and near misses.
           {"rebind.attacker.example:7777", false, false},
           {"rebind.attacker.example:7778", false, false},
           {"127.0.0.1.nip.io:7777", false, false},
           {"localhost.:7777", false, false},
           {"127.0.0.2:7777", false, false},
           {"127.0.0.1:7779", false, false},
           {"127.0.0.1:07777", false, false},
           {"localhost:7777x", false, false},
           {"192.168.1.20:7777", false, false},
           {"192.168.1:7778", false, false},
           {"0x7f.1:7778", false, false},
           {"[::1", false, false},
           {"[::1]x", false, false},
           {"[localhost]:7778", false, false},
           {"127.0.0.1:", false, false},
           {":7778", false, false},
           {"", false, false},
           {std::nullopt, false, false},
       }) {
    // Converted to the optional string_view the function takes, so a missing header stays nullopt
    // rather than becoming an empty string.
    std::optional<std::string_view> host;
    if (c.host) host = *c.host;
    EXPECT_EQ(host_allowed(plain, host), c.plain) << c.host.value_or("<none>");
    EXPECT_EQ(host_allowed(tls, host), c.tls) << c.host.value_or("<none>");
  }
}

}  // namespace host_rule_test
}  // namespace corvane
