#pragma once
// The private half of the capability-token key that builds with the tests trust instead of the shipped one
// (adapter/CMakeLists.txt): a test signs the team grant of a shared remote volume as the web service would.

#include <string>
#include <string_view>

#include "kit/relay_test_keys.hpp"

namespace corvane::testing {

// SHA-256 of "corvane test capability key"; its public key is CORVANE_TEST_CAPABILITY_PUBKEY.
inline constexpr std::string_view kTestCapabilitySeedHex =
    "3bf2c2f4db8a31c8b18d70fef095ce9b2a9b25e3392104dfa600f0be62b39561";
inline constexpr std::string_view kTestCapabilityPubHex =
    "d7ba4cd44def389ac8caaa5446108005ef71cd4f71e0b60a7b7d9b419b3e518d";

}  // namespace corvane::testing
