/*
 * Checks how the account records map to and from JSON. A server entry read with an unknown key and
 * a zero load writes back without either. A token pair accepts its expiry as a timestamp string,
 * as null or absent, but not as an empty string or a number. The timestamp check takes upper or
 * lower case T and Z and offsets written with a colon, and copes with a fraction a million digits
 * long. An allowlist answer keeps an absent list apart from an empty one.
 */
#include "api/records.h"

#include <gtest/gtest.h>

#include <string>

namespace norvessa::api {
namespace {

TEST(Records, ServerEntryOmitsEmptyCityAndLoad) {
  ServerEntry s;
  ASSERT_TRUE(json::Unmarshal(
      R"({"id":"de-fra-1","country_code":"DE","hostname":"h","endpoint":"127.0.0.1:51820","wg_public_key":"k","load_pct":0,"extra":1})",
      s));
  EXPECT_EQ(
      json::Marshal(s),
      R"({"id":"de-fra-1","country_code":"DE","hostname":"h","endpoint":"127.0.0.1:51820","wg_public_key":"k"})");
}

TEST(Records, TokenPairExpiresAtIsStrict) {
  struct Case {
    const char* body;
    bool ok;
  } cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2026-12-15T04:07:36Z"})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2026-12-15T04:07:36.5+01:00"})",
       true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":null})", true},
      {R"({"access_token":"a","refresh_token":"r"})", true},
      {R"({"access_token":"a","refresh_token":"r","expires_at":""})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_at":1734235656})", false},
  };
  // A fresh tokenPair for each case keeps one case's fields from carrying over into the next.
  for (const auto& c : cases) {
    tokenPair t;
    EXPECT_EQ(bool(json::Unmarshal(c.body, t)), c.ok) << c.body;
  }
}

// The time's form is checked in one pass: an answer with a huge fraction of a second is read
// like a short one instead of exhausting the stack; the form itself is unchanged.
TEST(Records, TimestampFormCheckedInOnePass) {
  // The long cases carry 1 << 20, that is 1,048,576, fraction digits: the one ending in Z must
  // pass, and the one without a zone must fail.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"2026-12-15T04:07:36Z", true},
      {"2026-12-15t04:07:36z", true},
      {"2026-12-15T04:07:36-00:30", true},
      {"2026-12-15T04:07:36." + std::string(1 << 20, '7') + "Z", true},
      {"2026-12-15T04:07:36." + std::string(1 << 20, '7'), false},
      {"2026-12-15T04:07:36.Z", false},
      {"2026-12-15 04:07:36Z", false},
      {"2026-12-15T04:07:36+0100", false},
      {"2026-12-15T04:07:36Z ", false},
      {"026-12-15T04:07:36Z", false},
      {"2026-12-15T04:07:3xZ", false},
      {"\u0662026-12-15T04:07:36Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    tokenPair t;
    auto r = json::Unmarshal(R"({"expires_at":")" + c.text + R"("})", t);
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().message().substr(0, 120));
    if (c.ok) {
      // An accepted time is stored whole, so its text has the same length as the input.
      EXPECT_EQ(t.ExpiresAt.text.size(), c.text.size());
    }
  }
}

TEST(Records, AllowlistKeepsAbsentApartFromEmpty) {
  AllowlistResponse a;
  ASSERT_TRUE(json::Unmarshal("{}", a));
  EXPECT_FALSE(a.Domains);
  // The same object is reused, so this read must itself set Domains to a present but empty list.
  ASSERT_TRUE(json::Unmarshal(R"({"domains":[]})", a));
  ASSERT_TRUE(a.Domains);
  EXPECT_TRUE(a.Domains->empty());
}

}  // namespace
}  // namespace norvessa::api
