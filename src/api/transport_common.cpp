// The parts of the transport that do not depend on the HTTP library underneath.
#include <string>
#include <string_view>

#include "api/transport.h"
#include "core/encoding.h"

namespace norvessa::api {

bool SameHostOrSubdomain(std::string_view host, std::string_view initial_host) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
  };
  std::string h = lower(host), i = lower(initial_host);
  if (h == i) return true;
  return h.size() > i.size() && h.ends_with(i) && h[h.size() - i.size() - 1] == '.';
}

TransportAnswer::~TransportAnswer() { encoding::Wipe(body); }

}  // namespace norvessa::api
