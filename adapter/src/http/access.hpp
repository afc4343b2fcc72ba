#pragma once
// Who may use the routes: the allowed origins and the pairing token, which the WebSocket admission and the
// file routes share, and the identity the /identity route shows. Part of the application state.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/identity.hpp"
#include "core/pairing.hpp"

namespace corvane {

struct AccessState {
  const std::vector<std::string> allowed_origins;
  const IdentityKeyPair identity;
  PairingState pairing;
};

// No Origin header, or one that isn't visible ASCII, is allowed; otherwise only an exact match.
bool origin_allowed(std::optional<std::string_view> origin, const std::vector<std::string>& allowed_origins);

// Fetch Metadata for a request that no token protects (development mode checks none): false when the browser says the
// request comes from another site (`Sec-Fetch-Site: cross-site`, compared without regard to case) and it carries no
// allowed Origin, as an `<img>` or `<script>` of any page on the web would. Without the header (not a browser, or an
// old one) the Origin rule alone decides.
bool cross_site_allowed(std::optional<std::string_view> sec_fetch_site, std::optional<std::string_view> origin,
                        const std::vector<std::string>& allowed_origins);

// The value of one query parameter, percent-decoded; none when absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

}  // namespace corvane
