// The request gate of the loopback page server, case by case: who may fetch the page's files
// and who may use the bridge.
#include <gtest/gtest.h>

#include "shell/loopback_gate.h"

namespace norvessa::shell {
namespace {

using Kind = LoopbackGate::Kind;
constexpr char kHost[] = "127.0.0.1:8123";
constexpr char kSelf[] = "http://127.0.0.1:8123";
// The secret must match in full. The cases with a prefix, one extra character, a changed last
// letter or an empty value are all refused.
constexpr char kSecret[] = "s3cret-token";

TEST(LoopbackGate, AdmitsOnlyThePagesOwnRequests) {
  using O = std::optional<std::string_view>;
  // An empty optional stands for a header that was not sent. A "" secret is a header that was sent
  // but empty, and it is refused too.
  const O none;
  struct Case {
    const char* what;
    Kind kind;
    // Each optional is one request header as it arrived: Host, Origin, Sec-Fetch-Site and the
    // bridge secret.
    O host, origin, fetch_site, secret;
    bool admitted;
  } cases[] = {
      // The page's files: public, but only to the server's own name and the page's own origin.
      {"page, no browser headers", Kind::kPageFile, kHost, none, none, none, true},
      {"page typed in by the user", Kind::kPageFile, kHost, none, "none", none, true},
      {"script of the page", Kind::kPageFile, kHost, kSelf, "same-origin", none, true},
      {"page without Host", Kind::kPageFile, none, none, none, none, false},
      {"page under a rebound name", Kind::kPageFile, "rebound.test:8123", none, none, none, false},
      {"page under another port", Kind::kPageFile, "127.0.0.1:1", none, none, none, false},
      {"page under localhost", Kind::kPageFile, "localhost:8123", none, none, none, false},
      {"page for another site", Kind::kPageFile, kHost, none, "cross-site", none, false},
      {"page for another loopback port", Kind::kPageFile, kHost, none, "same-site", none, false},
      {"script for another origin", Kind::kPageFile, kHost, "http://127.0.0.1:1", none, none,
       false},
      // The bridge: the secret in its header, from the page's own origin.
      {"call from the page", Kind::kBridge, kHost, kSelf, "same-origin", kSecret, true},
      {"call from a tool", Kind::kBridge, kHost, none, none, kSecret, true},
      {"call without the secret", Kind::kBridge, kHost, kSelf, "same-origin", none, false},
      {"call with an empty secret", Kind::kBridge, kHost, none, none, "", false},
      {"call with a near miss", Kind::kBridge, kHost, none, none, "s3cret-tokeN", false},
      {"call with a prefix", Kind::kBridge, kHost, none, none, "s3cret", false},
      {"call with more", Kind::kBridge, kHost, none, none, "s3cret-token!", false},
      {"call from another loopback port", Kind::kBridge, kHost, "http://127.0.0.1:1", "same-site",
       kSecret, false},
      {"call from an opaque origin", Kind::kBridge, kHost, "null", none, kSecret, false},
      {"call from https of the same host", Kind::kBridge, kHost, "https://127.0.0.1:8123", none,
       kSecret, false},
      {"call across sites", Kind::kBridge, kHost, none, "cross-site", kSecret, false},
      {"call typed in as an address", Kind::kBridge, kHost, none, "none", kSecret, false},
      {"call under a rebound name", Kind::kBridge, "rebound.test:8123", none, none, kSecret, false},
  };
  // One gate answers every case in turn, so an admission must not depend on the order of earlier
  // requests.
  LoopbackGate gate(kHost, kSecret);
  for (const auto& c : cases) {
    EXPECT_EQ(gate.Admits({c.kind, c.host, c.origin, c.fetch_site, c.secret}), c.admitted)
        << c.what;
  }
  // After Forget, the former secret no longer opens the bridge, and neither does an empty one.
  // Page files stay admitted because they never needed a secret.
  gate.Forget();
  EXPECT_FALSE(gate.Admits({Kind::kBridge, kHost, none, none, kSecret}));
  EXPECT_FALSE(gate.Admits({Kind::kBridge, kHost, none, none, ""}));
  EXPECT_TRUE(gate.Admits({Kind::kPageFile, kHost, none, none, none}));
}

TEST(LoopbackGate, KindsAndAddress) {
  // KindOf decides by the "/__bridge/" prefix, trailing slash included. Any path under it is a
  // bridge request, whatever follows.
  EXPECT_EQ(LoopbackGate::KindOf("/__bridge/call"), Kind::kBridge);
  EXPECT_EQ(LoopbackGate::KindOf("/__bridge/events"), Kind::kBridge);
  EXPECT_EQ(LoopbackGate::KindOf("/__bridge/anything"), Kind::kBridge);
  EXPECT_EQ(LoopbackGate::KindOf("/"), Kind::kPageFile);
  EXPECT_EQ(LoopbackGate::KindOf("/assets/index.js"), Kind::kPageFile);
  // Without the trailing slash the path is treated as a page file. The file lookup then finds
  // nothing and answers 404, so the bridge is never reached.
  EXPECT_EQ(LoopbackGate::KindOf("/__bridge"), Kind::kPageFile);  // no such file: 404
  // PageAddress places the secret in the fragment after "#token=", which a browser does not send
  // to the server.
  EXPECT_EQ(LoopbackGate(kHost, "ab12").PageAddress(), "http://127.0.0.1:8123/#token=ab12");
  // Characters that would split or alter the fragment are percent-encoded. For example '+' becomes
  // %2B, '&' becomes %26, '=' becomes %3D and a space becomes %20.
  EXPECT_EQ(LoopbackGate(kHost, "a+b&c=d e").PageAddress(),
            "http://127.0.0.1:8123/#token=a%2Bb%26c%3Dd%20e");
}

}  // namespace
}  // namespace norvessa::shell
