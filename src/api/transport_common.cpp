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

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<> FollowRedirect(Hop& hop, long status, int redirects, const std::string& url,
                        std::string_view scheme, std::string_view host,
                        std::string_view initial_host, std::string_view shown) {
  if (redirects > kMaxRedirects) return Fail(Error("stopped after 10 redirects"));
  if (scheme != "http" && scheme != "https")
    return Fail(Error("unsupported redirect to \"" + std::string(shown) + "\""));
  if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" &&
      hop.method != "HEAD") {
    hop.method = "GET";
    hop.body = nullptr;
  }
  hop.url = url;
  hop.send_auth = SameHostOrSubdomain(host, initial_host);
  return {};
}

TransportAnswer::~TransportAnswer() { encoding::Wipe(body); }

}  // namespace norvessa::api
