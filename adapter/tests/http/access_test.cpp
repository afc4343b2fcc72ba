// Fetch Metadata for requests no token protects: a browser's cross-site request is served only to an allowed origin.

#include "http/access.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace access_test {

TEST(CrossSiteAllowed, OnlyAnAllowedOriginMakesACrossSiteRequestPass) {
  const std::vector<std::string> allowed{"https://app.example", "http://localhost:3000"};
  struct Case {
    std::optional<std::string_view> site;
    std::optional<std::string_view> origin;
    bool pass;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, std::nullopt, true},                         // not a browser, or an old one
           {"same-origin", std::nullopt, true},
           {"same-site", std::nullopt, true},
           {"none", std::nullopt, true},                               // typed into the address bar
           {"cross-site", std::nullopt, false},                        // <img>, <script> of another site
           {"Cross-Site", std::nullopt, false},
           {" cross-site ", std::nullopt, false},
           {"cross-site", "https://evil.example", false},
           {"cross-site", "null", false},
           {"cross-site", "https://app.example", true},
           {"cross-site", "http://localhost:3000", true},
           {"cross-site", "https://app.example.evil", false},
           {"cross-sitex", std::nullopt, true},                        // not the value the browser sends
       })
    EXPECT_EQ(cross_site_allowed(c.site, c.origin, allowed), c.pass)
        << (c.site ? *c.site : "-") << " " << (c.origin ? *c.origin : "-");
}

}  // namespace access_test
}  // namespace corvane
