// libcurl opened on the first request rather than when the program starts. Private to the api
// module.
//
// Nothing the window or its page needs comes from libcurl, and libcurl brings some twenty
// libraries with it (two TLS stacks, LDAP, Kerberos, SSH) whose loading and symbol binding were
// a large part of what the process did before its first paint. The libcurl functions the
// transport calls are defined in curl_lazy.cpp under libcurl's own names, hidden from every other
// library, and forward to the library opened here.
#pragma once

#include "core/error.h"

namespace norvessa::api::internal {

// Opens libcurl and runs its global initialisation, once per process; later calls return the
// first call's outcome. Every other libcurl call must come after one that succeeded.
Result<> OpenCurl();

}  // namespace norvessa::api::internal
