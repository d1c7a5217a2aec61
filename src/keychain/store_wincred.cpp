// The Credential Manager backend: one generic credential per token, persisted on this
// computer, holding the token's bytes exactly (no terminator, no encoding of its own).
#include <windows.h>

#include <wincred.h>

#include "core/encoding.h"
#include "core/win32.h"
#include "keychain/backend.h"
#include "keychain/keychain.h"

namespace norvessa::keychain {

Result<> WriteCred(const char* target, const std::string& token) {
  std::wstring name = win32::Wide(target), user = win32::Wide(kUser);
  CREDENTIALW cred{};
  cred.Type = CRED_TYPE_GENERIC;
  cred.TargetName = name.data();
  cred.UserName = user.data();
  cred.CredentialBlobSize = DWORD(token.size());
  cred.CredentialBlob =
      token.empty() ? nullptr : reinterpret_cast<LPBYTE>(const_cast<char*>(token.data()));
  cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
  if (!::CredWriteW(&cred, 0)) return Fail(win32::LastError());
  return {};
}

// Any failure, and a missing credential, reads as "not found".
Result<std::string> ReadCred(const char* target) {
  std::wstring name = win32::Wide(target);
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred) || cred == nullptr)
    return Fail("not found");
  std::string token;
  if (cred->CredentialBlob != nullptr && cred->CredentialBlobSize > 0) {
    token.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    encoding::Wipe(cred->CredentialBlob, cred->CredentialBlobSize);
  }
  ::CredFree(cred);
  return token;
}

void DeleteCred(const char* target) {
  std::wstring name = win32::Wide(target);
  PCREDENTIALW cred = nullptr;
  if (!::CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &cred) || cred == nullptr) return;
  if (cred->CredentialBlob != nullptr)
    encoding::Wipe(cred->CredentialBlob, cred->CredentialBlobSize);
  ::CredFree(cred);
  (void)::CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0);
}

}  // namespace norvessa::keychain
