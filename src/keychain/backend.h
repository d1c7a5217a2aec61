// The platform side of the token store: one credential per target name, holding a token's exact
// bytes. Store (store.cpp) is written once over these; each platform's file implements them.
#pragma once

#include <string>

#include "core/error.h"

namespace norvessa::keychain {

Result<> WriteCred(const char* target, const std::string& token);
// The stored bytes, or an error when nothing is stored or the store cannot be read.
Result<std::string> ReadCred(const char* target);
// Removes the credential; a missing one is no error.
void DeleteCred(const char* target);

}  // namespace norvessa::keychain
