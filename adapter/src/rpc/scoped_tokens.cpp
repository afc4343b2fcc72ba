/*
 * Mints and looks up scoped tokens in a map behind a shared mutex: minting takes the exclusive
 * lock to purge expired entries and insert the new one, while look-up takes the shared lock and
 * copies out the method set. Tokens are random version-4 UUIDs from OpenSSL's generator, and every
 * expiry is compared in whole Unix seconds.
 */
#include "rpc/scoped_tokens.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <limits>

#include "base/hex.hpp"
#include "base/panic.hpp"

namespace corvane {

std::uint64_t unix_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // A clock set before 1970 gives 0 here instead of a negative count cast to a huge unsigned
  // value.
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::string uuid_v4() {
  std::uint8_t b[16];
  if (RAND_bytes(b, sizeof b) != 1) panic("the system random source failed");
  // Forces the version nibble to 4 and the top two bits of byte 8 to binary 10, the version-4
  // layout.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string h = hex::encode(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

MintedToken mint_scoped_token(ScopedTokenRegistry& registry, const std::vector<std::string>& methods,
                              std::optional<std::uint64_t> ttl_seconds, const std::function<std::uint64_t()>& now) {
  MintedToken minted{uuid_v4(), 0};
  std::uint64_t t = now();
  std::uint64_t lifetime = ttl_seconds ? std::min(*ttl_seconds, kScopedTokenMaxTtl) : kScopedTokenDefaultTtl;
  // Saturates instead of wrapping: with t within lifetime of the maximum, t + lifetime would
  // become a small number and the token would already be expired.
  minted.expires_at = t > std::numeric_limits<std::uint64_t>::max() - lifetime
                          ? std::numeric_limits<std::uint64_t>::max()
                          : t + lifetime;
  auto map = registry.lock();
  // An entry expiring exactly at now is dropped, the same <= test that lookup uses.
  std::erase_if(*map, [&](const auto& kv) { return kv.second.expires_at <= now(); });
  (*map)[minted.token] = ScopedTokenEntry{std::set<std::string>(methods.begin(), methods.end()), minted.expires_at};
  return minted;
}

std::optional<std::set<std::string>> lookup_scoped_token(ScopedTokenRegistry& registry, std::string_view token,
                                                         std::uint64_t now) {
  auto map = registry.read();
  auto it = map->find(std::string(token));
  if (it == map->end() || it->second.expires_at <= now) return std::nullopt;
  return it->second.methods;
}

}  // namespace corvane
