/*
 * Reads configuration from environment variables and derives per-user paths from them. var is the
 * single gate: a value that is missing or not valid UTF-8 counts as unset, so every reader treats
 * the two cases the same. Paths follow the XDG base layout with a home-directory fallback.
 * data_dir adds the product folder, plus a profile level when CORVANE_PROFILE is set and
 * non-empty, so each profile keeps its own data, logs, plans and index cache. Ports, origin lists
 * and URLs fall back to built-in defaults when their variable is absent or unusable.
 */
#include "core/env_profile.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

#include "base/utf8.hpp"

namespace corvane::env {

namespace {
std::string_view trim(std::string_view s) {
  // Only ASCII white space is trimmed, byte by byte; non-ASCII bytes stay even if they encode a
  // space.
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}
}  // namespace

std::optional<std::string> var(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string value(v);
  // Invalid UTF-8 reads as unset rather than being repaired, so no replacement characters reach a
  // path or URL.
  if (!utf8::is_valid(value)) return std::nullopt;
  return value;
}

std::optional<std::string> profile_from_env() {
  auto p = var("CORVANE_PROFILE");
  // An empty CORVANE_PROFILE means no profile: it adds no path level and does not change the
  // default port.
  if (!p || p->empty()) return std::nullopt;
  return p;
}

std::optional<fs::path> home_dir() {
  if (auto h = var("HOME"); h && !h->empty()) return fs::path(*h);
  // The user database, as a login shell would find it.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      result->pw_dir[0] != '\0')
    return fs::path(result->pw_dir);
  return std::nullopt;
}

static std::optional<fs::path> xdg_base(const char* var_name, const char* fallback) {
  // A relative XDG value is ignored. For example, XDG_DATA_HOME=data falls back to
  // $HOME/.local/share.
  if (auto v = var(var_name); v && !v->empty() && (*v)[0] == '/') return fs::path(*v);
  if (auto h = home_dir()) return *h / fallback;
  return std::nullopt;
}

std::optional<fs::path> data_base() {
  return xdg_base("XDG_DATA_HOME", ".local/share");
}
std::optional<fs::path> cache_base() {
  return xdg_base("XDG_CACHE_HOME", ".cache");
}

std::optional<fs::path> data_dir(const std::optional<fs::path>& base) {
  if (!base) return std::nullopt;
  fs::path dir = *base / "corvane";
  if (auto profile = profile_from_env()) dir /= *profile;
  return dir;
}

std::optional<fs::path> data_root() {
  return data_dir(data_base());
}

static std::optional<fs::path> under_root(const char* name) {
  auto root = data_root();
  if (!root) return std::nullopt;
  return *root / name;
}

std::optional<fs::path> logs_dir() {
  return under_root("logs");
}
std::optional<fs::path> provenance_path() {
  return under_root("provenance.json");
}
std::optional<fs::path> plans_dir() {
  return under_root("plans");
}

std::optional<fs::path> index_cache_dir() {
  // The index cache sits under the cache base, not the data root, yet gets the same product and
  // profile levels.
  auto dir = data_dir(cache_base());
  if (!dir) return std::nullopt;
  return *dir / "index";
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 10) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // The check runs after every digit, so the value stays below 655360 and never overflows.
    // "65536" fails at its last digit, while leading zeros pass: "0080" gives 80.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::uint16_t plain_port() {
  if (auto v = var("CORVANE_ADAPTER_PORT"))
    if (auto p = parse_port(*v)) return *p;
  // A malformed CORVANE_ADAPTER_PORT is ignored, not refused. With the TLS port one above, the
  // defaults are 7777/7778 without a profile and 7779/7780 with one, so the two pairs do not
  // overlap.
  return profile_from_env() ? 7779 : 7777;
}

std::uint16_t tls_port(std::uint16_t plain) {
  if (auto v = var("CORVANE_ADAPTER_TLS_PORT"))
    if (auto p = parse_port(*v)) return *p;
  return static_cast<std::uint16_t>(plain + 1);  // 65535 wraps to 0
}

std::vector<std::string> split_list(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // The loop runs while start <= size, so the piece after the last comma is still read; "a, ,b,"
  // yields a and b.
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    auto piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    start = comma + 1;
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> allowed_origins() {
  std::string text;
  if (auto v = var("CORVANE_ALLOWED_ORIGINS"))
    text = *v;
  else
    text = std::string("http://localhost:5173,http://127.0.0.1:5173,") + kWebAppOrigin;
  // A set but empty CORVANE_ALLOWED_ORIGINS gives an empty list, not the defaults.
  auto origins = split_list(text);
  for (const auto& o : origins)
    if (o == "*")
      return std::unexpected(std::string(
          "CORVANE_ALLOWED_ORIGINS may not contain \"*\": list each allowed origin (scheme://host:port) instead"));
  return origins;
}

bool dev_mode() {
  auto v = var("CORVANE_DEV_MODE");
  if (!v) return false;
  if (*v == "1") return true;
  if (v->size() != 4) return false;
  static constexpr char kTrue[] = "true";
  // Besides "1", only "true" in any letter case is accepted. OR-ing 0x20 folds ASCII upper case to
  // lower, so "TRUE" and "True" match.
  for (size_t i = 0; i < 4; ++i)
    if (((*v)[i] | 0x20) != kTrue[i]) return false;
  return true;
}

std::vector<std::string> tls_extra_san() {
  auto v = var("CORVANE_TLS_EXTRA_SAN");
  return v ? split_list(*v) : std::vector<std::string>{};
}

std::string install_base_url() {
  if (auto v = var("CORVANE_INSTALL_BASE_URL")) return *v;
  return kDefaultInstallBaseUrl;
}

std::string update_manifest_url() {
  if (auto v = var("CORVANE_UPDATE_MANIFEST_URL")) return *v;
  std::string base = install_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/version";
}

}  // namespace corvane::env
