/*
 * Checks which pairs of Host and Origin headers CheckRPCHandshake lets through, and how ClientIP
 * and OriginHost cut the host out of an address or an origin.
 */
#include "kuv/rpc/rpc_handshake.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kuv {
namespace {

TEST(RPCHandshakeTest, AcceptsNoOriginOrTheServersOwn) {
  struct Case {
    std::optional<std::string> host;
    std::optional<std::string> origin;
    bool accepted;
  };
  // An Origin passes when it names the same loopback host and port as Host; letter case and a
  // trailing slash do not matter.
  const Case cases[] = {
      {"127.0.0.1:8080", std::nullopt, true},
      {std::nullopt, std::nullopt, true},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", true},
      {"localhost:8080", "http://LocalHost:8080/", true},
      {"[::1]:8080", "http://[::1]:8080", true},
      {"127.0.0.1:8080", "http://127.0.0.1:9090", false},
      {"127.0.0.1:8080", "http://evil.example", false},
      {"127.0.0.1:8080", "null", false},
      {"127.0.0.1:8080", "", false},
      {std::nullopt, "null", false},
      // A rebound domain names itself in Host and Origin alike.
      {"evil.example:8080", "http://evil.example:8080", false},
      {"evil.example:8080", std::nullopt, false},
  };
  for (const Case& c : cases) {
    http::Headers headers;
    // A missing header stays unset, which is not the same as an empty one: no Origin is accepted,
    // an empty Origin is refused.
    if (c.host) headers.Set("Host", *c.host);
    if (c.origin) headers.Set("Origin", *c.origin);
    const util::Error err = CheckRPCHandshake(headers);
    EXPECT_EQ(err.ok(), c.accepted) << c.host.value_or("(no host)") << " / "
                                    << c.origin.value_or("(no origin)") << ": " << err.Message();
  }
}

TEST(RPCHandshakeTest, ClientIPDropsPortAndBrackets) {
  EXPECT_EQ(ClientIP("127.0.0.1:54321"), "127.0.0.1");
  EXPECT_EQ(ClientIP("[::1]:54321"), "::1");
  EXPECT_EQ(ClientIP("127.0.0.1"), "127.0.0.1");
  // The port stays, unlike in ClientIP; scheme, user, path and query go.
  EXPECT_EQ(OriginHost("https://user@host:1/path?q"), "host:1");
  EXPECT_EQ(OriginHost("file://"), "");
}

}  // namespace
}  // namespace kuv
