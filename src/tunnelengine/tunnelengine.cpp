#include "tunnelengine/tunnelengine.h"

namespace norvessa::tunnelengine {
namespace {

// Splits "host:port" the way a network address parser does: a bracketed host may hold
// colons, an unbracketed one may not; the port may be empty but must be present.
bool SplitHostPort(std::string_view s, std::string_view& host) {
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 != colon) return false;
    host = s.substr(1, close - 1);
    if (host.find_first_of("[]") != std::string_view::npos) return false;
  } else {
    host = s.substr(0, colon);
    if (host.find_first_of(":[]") != std::string_view::npos) return false;
  }
  return s.substr(colon + 1).find_first_of("[]") == std::string_view::npos;
}

}  // namespace

std::string SplitHostPortHost(std::string_view hostport) {
  std::string_view host;
  if (!SplitHostPort(hostport, host)) return std::string(hostport);
  return std::string(host);
}

}  // namespace norvessa::tunnelengine
