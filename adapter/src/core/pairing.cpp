/*
 * Makes, keeps and checks the pairing token. A token is nine characters drawn from the OS-backed
 * OpenSSL random source. Loading prefers the stored `pairing_token` file and otherwise writes a
 * fresh token as a private file. `PairingState` compares a presented token with the current one in
 * constant time, or accepts anything in dev mode.
 */
#include "core/pairing.hpp"

#include <openssl/rand.h>

#include <cstdint>
#include <cstring>

#include "core/env_profile.hpp"
#include "core/private_file.hpp"
#include "base/panic.hpp"
#include "base/utf8.hpp"
#include "base/file_io.hpp"

namespace corvane {

namespace {

std::uint64_t secure_random_u64() {
  std::uint64_t v = 0;
  // A failed random source panics instead of returning a weak or zero value.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) panic("the system random source failed");
  return v;
}

// Top five bits pick the letter; values with bit 58 set are drawn again, which keeps every letter equally
// likely however the generator's bits are spread.
char random_letter() {
  for (;;) {
    std::uint64_t v = secure_random_u64();
    if (v & (std::uint64_t{1} << 58)) continue;
    return kPairingAlphabet[v >> 59];
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}  // namespace

std::string generate_pairing_token() {
  // Position 4 keeps its '-', so a token reads as four letters, a dash and four letters, e.g.
  // "K7QM-3XPA".
  std::string token(9, '-');
  for (size_t i = 0; i < 9; ++i)
    if (i != 4) token[i] = random_letter();
  return token;
}

LoadedToken load_or_create_pairing_token(const std::optional<std::filesystem::path>& data_dir) {
  // Without a data directory, each run gets a new token that is never stored.
  if (!data_dir) return {generate_pairing_token(), false};
  auto path = *data_dir / "pairing_token";
  if (auto text = file_io::read_file(path)) {
    std::string_view t = *text;
    while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
    while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
    // The trimmed text is returned with `reused` set. A missing, blank or non-UTF-8 file falls
    // through and is replaced.
    if (!t.empty() && utf8::is_valid(*text)) return {std::string(t), true};
  }
  auto token = generate_pairing_token();
  // Write failures are only logged, so this token still serves the run but is not there on the
  // next start.
  env::write_private_file(path.parent_path(), path, token);
  return {token, false};
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // A length mismatch returns at once, so only the length, not the content, shows in the timing.
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  // Keep the compiler from turning the loop into an early exit.
  volatile unsigned char sink = diff;
  return sink == 0;
}

std::string PairingState::token() {
  return *token_.read();
}

bool PairingState::check(std::string_view presented) {
  // Dev mode accepts any presented text, including an empty one.
  if (dev_mode_) return true;
  std::string current = token();
  return constant_time_equals(current, presented);
}

}  // namespace corvane
