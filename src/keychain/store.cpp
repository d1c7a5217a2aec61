/*
 * Implements the token store over the platform backend: Save writes access then refresh, Load
 * reads both and leaves empty any that fail, and Clear deletes both.
 */
#include "core/encoding.h"
#include "keychain/backend.h"
#include "keychain/keychain.h"

namespace norvessa::keychain {

Result<> Store::Save(const std::string& access, const std::string& refresh) {
  if (auto r = WriteCred(kAccessTarget, access); !r)
    return Fail(Error::Wrap("keychain: save access", r.error()));
  if (auto r = WriteCred(kRefreshTarget, refresh); !r)
    return Fail(Error::Wrap("keychain: save refresh", r.error()));
  return {};
}

Result<api::StoredTokens> Store::Load() {
  api::StoredTokens out;
  // A failed read is skipped, leaving that token empty, so Load never returns an error.
  if (auto a = ReadCred(kAccessTarget)) {
    out.Access = *a;
    encoding::Wipe(*a);
  }
  if (auto r = ReadCred(kRefreshTarget)) {
    out.Refresh = *r;
    encoding::Wipe(*r);
  }
  return out;
}

Result<> Store::Clear() {
  DeleteCred(kAccessTarget);
  DeleteCred(kRefreshTarget);
  return {};
}

}  // namespace norvessa::keychain
