// The captive-portal check's pure parts: which check addresses are taken, which answers mean a
// portal, and when a check is due, on a made-up clock.
#include "tunneld/portal.h"

#include <gtest/gtest.h>

#include <string>

namespace norvessa::tunneld {
namespace {

using namespace std::chrono_literals;

TEST(PortalUrl, TakesPlainHttpHostsAndRefusesTheRest) {
  struct Case {
    const char* url;
    const char* host;  // nullptr: refused
    uint16_t port;
    const char* path;
  } cases[] = {
      {"http://check.test/generate_204", "check.test", 80, "/generate_204"},
      {"http://198.18.0.7:8080/c?x=1", "198.18.0.7", 8080, "/c?x=1"},
      {"http://[2001:2::7]:81/", "2001:2::7", 81, "/"},
      {"http://check.test", "check.test", 80, "/"},
      {"https://check.test/", nullptr, 0, nullptr},
      {"http://check.test/a b", nullptr, 0, nullptr},
      {"http://check.test/\r\nHost: x", nullptr, 0, nullptr},
      {"http://check.test:0/", nullptr, 0, nullptr},
      {"http://check.test:65536/", nullptr, 0, nullptr},
      {"http://check.test:/", nullptr, 0, nullptr},
      {"http://[check.test]/", nullptr, 0, nullptr},
      {"http:///path", nullptr, 0, nullptr},
      {"http://check.test/#top", nullptr, 0, nullptr},
  };
  for (const auto& c : cases) {
    auto t = ParsePortalUrl(c.url);
    if (!c.host) {
      EXPECT_FALSE(t) << c.url;
      continue;
    }
    ASSERT_TRUE(t) << c.url << ": " << t.error().message();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->port, c.port) << c.url;
    EXPECT_EQ(t->path, c.path) << c.url;
    // The same address with a user part in front of its host is refused.
    std::string with_user = c.url;
    with_user.insert(with_user.find("://") + 3, "user@");
    EXPECT_FALSE(ParsePortalUrl(with_user)) << with_user;
  }
}

TEST(PortalAnswer, OnlyA204StatusLineMeansNoPortal) {
  struct Case {
    std::string_view head;
    PortalAnswer want;
  } cases[] = {
      {"HTTP/1.1 204 No Content\r\n", PortalAnswer::kNone},
      {"HTTP/1.0 204\r\n", PortalAnswer::kNone},
      {"HTTP/1.1 302 Found\r\nLocation: http://portal.test/\r\n", PortalAnswer::kPortal},
      {"HTTP/1.1 200 OK\r\n", PortalAnswer::kPortal},
      {"HTTP/1.1 2040 x\r\n", PortalAnswer::kPortal},
      {"<html>sign in</html>", PortalAnswer::kPortal},
      {"HTTP/1.1 20", PortalAnswer::kPortal},  // the answer ended inside its status line
      {"", PortalAnswer::kUnknown},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadPortalAnswer(c.head), c.want) << c.head;
}

TEST(PortalSchedule, AfterTheGraceThenAtMostOncePerIntervalAndNeverTwoAtATime) {
  using Mono = PortalSchedule::Mono;
  const Mono t0{};
  PortalSchedule s({5s, 30s});
  EXPECT_FALSE(s.Due(t0, true, false));       // the wait starts
  EXPECT_FALSE(s.Due(t0 + 4s, true, false));  // inside the grace
  EXPECT_TRUE(s.Due(t0 + 5s, true, false));
  EXPECT_FALSE(s.Due(t0 + 7s, true, false));  // one was just made
  EXPECT_FALSE(s.Due(t0 + 35s, true, true));  // due, but the last one still runs
  EXPECT_TRUE(s.Due(t0 + 36s, true, false));
  // A handshake ends the wait; a new one has its grace again, and the interval still holds.
  EXPECT_FALSE(s.Due(t0 + 40s, false, false));
  EXPECT_FALSE(s.Due(t0 + 41s, true, false));
  EXPECT_FALSE(s.Due(t0 + 60s, true, false));  // grace over, but 30 s since the last not yet
  EXPECT_TRUE(s.Due(t0 + 66s, true, false));
  // A new tunnel forgets it all.
  s.Reset();
  EXPECT_FALSE(s.Due(t0 + 67s, true, false));
  EXPECT_TRUE(s.Due(t0 + 72s, true, false));
}

}  // namespace
}  // namespace norvessa::tunneld
