// File: tunnelengine/tunnelengine.h
//
// Small helpers of the tunnel engine shared by the tunnel manager.
#pragma once

#include <string>
#include <string_view>

namespace norvessa::tunnelengine {

// The host of "host:port" ("[v6]:port" gives the literal without brackets). A text that does
// not split that way (no port, or malformed) comes back unchanged.
std::string SplitHostPortHost(std::string_view hostport);

}  // namespace norvessa::tunnelengine
