// File: keychain/keychain.h
//
// The token store: keychain::Store keeps the access and the refresh token of the session in the
// user's credential store, one item per token ("Norvessa/AccessToken", "Norvessa/RefreshToken",
// user "norvessa"), each holding the token's bytes exactly. On Linux that is the Secret Service's
// default collection; on Windows the Credential Manager (generic credentials, persisted on this
// computer). Reading never fails: an item that is missing or unreadable is an empty token. No
// call blocks for longer than kCallTimeout, so a hung credential service cannot hang start-up
// (the Credential Manager answers locally). The store holds no state and takes no lock.
#pragma once

#include <chrono>
#include <string>

#include "api/api.h"

namespace norvessa::keychain {

inline constexpr std::chrono::seconds kCallTimeout{5};

inline constexpr const char* kAccessTarget = "Norvessa/AccessToken";
inline constexpr const char* kRefreshTarget = "Norvessa/RefreshToken";
inline constexpr const char* kUser = "norvessa";

class Store : public api::TokenStore {
 public:
  // Writes the access token, then the refresh token: "keychain: save access: %w" or
  // "keychain: save refresh: %w" (the access token then stays written).
  Result<> Save(const std::string& access, const std::string& refresh) override;
  // Both tokens, empty where an item is missing or cannot be read. Never fails.
  Result<api::StoredTokens> Load() override;
  // Deletes both items; failures are ignored.
  Result<> Clear() override;
};

}  // namespace norvessa::keychain
