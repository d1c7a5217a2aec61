#include <gtest/gtest.h>

#include "api/records.h"

namespace norvessa::api {
namespace {

TEST(Records, ServerEntryOmitsEmptyCityAndLoad) {
  ServerEntry s;
  ASSERT_TRUE(json::Unmarshal(
      R"({"id":"de-fra-1","country_code":"DE","hostname":"h","endpoint":"127.0.0.1:51820","wg_public_key":"k","load_pct":0,"extra":1})",
      s));
  EXPECT_EQ(json::Marshal(s),
            R"({"id":"de-fra-1","country_code":"DE","hostname":"h","endpoint":"127.0.0.1:51820","wg_public_key":"k"})");
}

TEST(Records, TokenPairExpiresAtIsStrict) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2026-12-15T04:07:36Z"})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2026-12-15T04:07:36.5+01:00"})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":null})", true},
      {R"({"access_token":"a","refresh_token":"r"})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":""})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1734235656})", false},
  };
  for (const auto& c : cases) {
    tokenPair t;
    EXPECT_EQ(bool(json::Unmarshal(c.body, t)), c.ok) << c.body;
  }
}

TEST(Records, AllowlistKeepsAbsentApartFromEmpty) {
  AllowlistResponse a;
  ASSERT_TRUE(json::Unmarshal("{}", a));
  EXPECT_FALSE(a.Domains);
  ASSERT_TRUE(json::Unmarshal(R"({"domains":[]})", a));
  ASSERT_TRUE(a.Domains);
  EXPECT_TRUE(a.Domains->empty());
}

}  // namespace
}  // namespace norvessa::api
