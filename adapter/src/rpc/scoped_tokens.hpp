#pragma once
// Scoped tokens: short-lived credentials that open /ws with a fixed set of methods. They live in memory
// only and are lost when the service stops.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/guarded.hpp"

namespace corvane {

struct ScopedTokenEntry {
  std::set<std::string> methods;
  std::uint64_t expires_at = 0;  // Unix seconds; at or before now the entry counts as absent
};

using ScopedTokenRegistry = Guarded<std::map<std::string, ScopedTokenEntry>, std::shared_mutex>;

inline constexpr std::uint64_t kScopedTokenDefaultTtl = 3600;
inline constexpr std::uint64_t kScopedTokenMaxTtl = 86400;

struct MintedToken {
  std::string token;
  std::uint64_t expires_at = 0;
};

std::uint64_t unix_now();
// A random version-4 UUID, 36 lowercase characters with hyphens.
std::string uuid_v4();

// Makes a token for `methods` that lives `ttl_seconds` (capped; one hour when none), purging expired
// entries on the way. `now` is read once for the expiry and again for each purged entry.
MintedToken mint_scoped_token(ScopedTokenRegistry& registry, const std::vector<std::string>& methods,
                              std::optional<std::uint64_t> ttl_seconds,
                              const std::function<std::uint64_t()>& now = unix_now);

// A copy of the live entry's method set; the lock is held for the look-up and the copy only.
std::optional<std::set<std::string>> lookup_scoped_token(ScopedTokenRegistry& registry, std::string_view token,
                                                         std::uint64_t now);

}  // namespace corvane
