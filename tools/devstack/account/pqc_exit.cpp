// The exit side of the post-quantum exchange. Until the client's pqc primitives exist this
// build answers every connect classically; the exit side will build on those same primitives so
// both ends derive the pre-shared key with one piece of code.
#include "account.h"

namespace norvessa::devstack::account {

bool PQCAvailable() { return false; }

Result<PQCStart> PQCBegin(std::string_view) { return Fail("pqc: not built into this devstack"); }

}  // namespace norvessa::devstack::account
