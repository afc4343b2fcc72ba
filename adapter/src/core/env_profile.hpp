#pragma once
// Configuration from the environment, the per-user data and cache directories with their profile level,
// and the one routine that writes private files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace corvane::env {

namespace fs = std::filesystem;

// A variable's value; unset when it is missing or not valid UTF-8.
std::optional<std::string> var(const char* name);

std::optional<std::string> profile_from_env();

std::optional<fs::path> home_dir();
std::optional<fs::path> data_base();
std::optional<fs::path> cache_base();
// The product directory of a base: base/corvane[/profile].
std::optional<fs::path> data_dir(const std::optional<fs::path>& base);
std::optional<fs::path> data_root();
std::optional<fs::path> logs_dir();
std::optional<fs::path> provenance_path();
std::optional<fs::path> plans_dir();
std::optional<fs::path> index_cache_dir();

// A whole unsigned 16-bit decimal number (a leading "+" allowed), else none.
std::optional<std::uint16_t> parse_port(std::string_view text);
std::uint16_t plain_port();
std::uint16_t tls_port(std::uint16_t plain_port);

// Split at ",", trim white space, drop empty pieces, keep order.
std::vector<std::string> split_list(std::string_view text);

inline constexpr const char* kWebAppOrigin = "https://app.corvane.app";
inline constexpr const char* kDefaultInstallBaseUrl = "https://corvane.app/adapter";

// The allowed-origin list; an entry that is exactly "*" is refused with a message.
std::expected<std::vector<std::string>, std::string> allowed_origins();
bool dev_mode();
std::vector<std::string> tls_extra_san();
std::string install_base_url();
std::string update_manifest_url();


}  // namespace corvane::env
