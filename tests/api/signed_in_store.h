// A token store for client tests that need a session and nothing more.
#pragma once

#include <string>

#include "api/api.h"

namespace norvessa::api::testing {

// A stored session of access token "tok" and no refresh token; nothing is kept.
class SignedInStore : public TokenStore {
 public:
  Result<> Clear() override { return {}; }
  Result<StoredTokens> Load() override { return StoredTokens{"tok", ""}; }
  Result<> Save(const std::string&, const std::string&) override { return {}; }
};

}  // namespace norvessa::api::testing
