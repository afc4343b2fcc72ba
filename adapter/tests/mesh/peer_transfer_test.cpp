// The URLs a push to another Adapter goes to: a table of the cases that matter (the schemes, a trailing slash, form
// encoding of the path and token).

#include <gtest/gtest.h>

#include "mesh/peer_transfer.hpp"

namespace corvane {
namespace peer_transfer_test {

// Only one final "/ws" segment is removed, and ws schemes in any letter case become http ones. A
// trailing slash after ws keeps the path, and text without a scheme comes back unchanged.
TEST(PeerBaseUrl, SchemesAndOneTrailingWsSegment) {
  struct Case {
    const char* dest_url;
    const char* base;
  };
  for (const auto& c : std::vector<Case>{
           {"wss://10.0.0.2:8443/ws", "https://10.0.0.2:8443"},
           {"ws://127.0.0.1:8080/ws", "http://127.0.0.1:8080"},
           {"WSS://host:1/ws", "https://host:1"},
           {"wss://host:1/ws/", "https://host:1/ws/"},
           {"wss://host:1/ws/ws", "https://host:1/ws"},
           {"wss://host:1", "https://host:1"},
           {"https://host:1/ws", "https://host:1"},
           {"host:1/wsx", "host:1/wsx"},
           {"", ""},
       }) {
    EXPECT_EQ(peer_base_url(c.dest_url), c.base) << c.dest_url;
  }
}

// Path and token are form-encoded: a space becomes "+", and "/", "&", "=", "~", "+" and "%" are
// escaped, while "*", "-", "." and "_" are not. A base ending in "/ws/" keeps it and gains one
// more slash before the route.
TEST(PeerEndpointUrl, PathAndTokenAreAppendedFormEncoded) {
  struct Case {
    const char* dest_url;
    const char* route;
    const char* path;
    const char* token;
    const char* want;
  };
  // The fourth case has a token containing "&token=evil", escaped whole, so it cannot add a
  // parameter of its own.
  for (const auto& c : std::vector<Case>{
           {"wss://10.0.0.2:8443/ws", "upload", "/home/u/a.txt", "t0k", "https://10.0.0.2:8443/upload?path=%2Fhome%2Fu%2Fa.txt&token=t0k"},
           {"wss://h:1/ws/", "upload", "/a", "t", "https://h:1/ws//upload?path=%2Fa&token=t"},
           {"wss://h:1/ws", "mkdir", "/x y & z=1", "a b", "https://h:1/mkdir?path=%2Fx+y+%26+z%3D1&token=a+b"},
           {"wss://h:1/ws", "upload", "é*-._~+%", "&token=evil", "https://h:1/upload?path=%C3%A9*-._%7E%2B%25&token=%26token%3Devil"},
           {"ws://127.0.0.1:9/ws", "upload", "", "", "http://127.0.0.1:9/upload?path=&token="},
       }) {
    auto got = peer_endpoint_url(c.dest_url, c.route, c.path, c.token);
    ASSERT_TRUE(got) << c.dest_url << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.dest_url << " " << c.path;
  }
}

// Each base must be refused with the fixed prefix, and the token passed in must not show up in the
// error text.
TEST(PeerEndpointUrl, MalformedBaseSaysSoWithoutTheToken) {
  for (const char* dest_url : {"", "not a url", "wss://h:1/ws\x01", "/relative/ws"}) {
    auto got = peer_endpoint_url(dest_url, "upload", "/a", "SECRET-TOKEN");
    ASSERT_FALSE(got) << dest_url << " gave " << *got;
    EXPECT_TRUE(got.error().starts_with("malformed peer Adapter URL: ")) << got.error();
    EXPECT_EQ(got.error().find("SECRET-TOKEN"), std::string::npos) << got.error();
  }
}

}  // namespace peer_transfer_test
}  // namespace corvane
