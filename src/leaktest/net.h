// The platform side of the leak tests: the system resolver and one IPv6 connect.
// net_posix.cpp and net_windows.cpp implement it; CMake picks one. Private to leaktest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "leaktest/leaktest.h"

namespace norvessa::leaktest::net {

// The addresses of `name` as text, in the resolver's order. On failure false, with the kind
// of failure and the resolver's reason in `err` (its Name left to the caller); a name without
// any address counts as not found.
bool resolveAll(const std::string& name, std::vector<std::string>& out, DNSError& err);

// True once a TCP connection to the IPv6 literal `target` on `port` is open, within `ctx`.
bool connectV6(const Context& ctx, std::string_view target, uint16_t port);

}  // namespace norvessa::leaktest::net
