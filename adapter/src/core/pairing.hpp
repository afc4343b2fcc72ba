#pragma once
// The pairing token: the short secret a local browser presents for full access. It survives restarts in
// a private file and is compared in constant time.

#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/guarded.hpp"

namespace corvane {

inline constexpr std::string_view kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

std::string generate_pairing_token();

struct LoadedToken {
  std::string token;
  bool reused = false;
};

// Reads `pairing_token` from the data directory, or makes and stores a new token. Blocking.
LoadedToken load_or_create_pairing_token(const std::optional<std::filesystem::path>& data_dir);

// Equal length first, then every byte, so the time taken doesn't tell where two texts differ.
bool constant_time_equals(std::string_view a, std::string_view b);

class PairingState {
 public:
  PairingState(std::string token, bool dev_mode)
      : token_("pairing token lock poisoned", std::move(token)), dev_mode_(dev_mode) {}

  std::string token();
  bool check(std::string_view presented);
  bool dev_mode() const { return dev_mode_; }

 private:
  Guarded<std::string, std::shared_mutex> token_;
  const bool dev_mode_;
};

}  // namespace corvane
