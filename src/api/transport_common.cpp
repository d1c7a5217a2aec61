// The parts of the transport that do not depend on the HTTP library underneath.
#include <string>
#include <string_view>

#include "api/transport.h"
#include "core/encoding.h"

namespace norvessa::api {

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<> FollowRedirect(Hop& hop, long status, int redirects, const std::string& url,
                        const std::optional<Origin>& target, const Origin& initial,
                        bool secret_body, std::string_view shown) {
  auto refused = [&](std::string_view what) {
    return Fail(Error(std::string(what) + " \"" + std::string(shown) + "\""));
  };
  if (redirects > kMaxRedirects) return Fail(Error("stopped after 10 redirects"));
  if (!target || (target->scheme != "http" && target->scheme != "https"))
    return refused("unsupported redirect to");
  // Whatever went over TLS so far (a token, a password, the answer's contents) must not be
  // asked for again in the clear.
  if (hop.origin.scheme == "https" && target->scheme == "http")
    return refused("refused redirect from https to http:");
  if ((status == 301 || status == 302 || status == 303) && hop.method != "GET" &&
      hop.method != "HEAD") {
    hop.method = "GET";
    hop.body = nullptr;
  }
  // A 307 or 308 keeps the body; one that holds a password or a refresh token goes nowhere but
  // the origin it was meant for.
  if (hop.body != nullptr && secret_body && *target != initial)
    return refused("refused to send credentials to another origin:");
  hop.url = url;
  hop.origin = *target;
  hop.send_auth = *target == initial;
  return {};
}

TransportAnswer::~TransportAnswer() { encoding::Wipe(body); }

}  // namespace norvessa::api
