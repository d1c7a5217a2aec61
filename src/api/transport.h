// The HTTP transport under api::Client: libcurl with a pool of connections, redirects followed
// here under the client's own rules (FollowRedirect) and cancellation through the Context.
// Private to the api module.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/context.h"
#include "core/error.h"

namespace norvessa::api {

struct TransportRequest {
  std::string method;
  std::string url;
  const std::string* body = nullptr;  // nullptr: no body, no Content-Type
  std::string user_agent;
  std::string authorization;  // the whole header value; empty: none
  bool secret_body = false;   // the body carries credentials: it never leaves its origin
  std::string pin;            // "host:port:addr,…": where that host is reached; empty: DNS
};

struct TransportAnswer {
  long status = 0;
  std::string body;
  bool body_too_large = false;  // reading stopped at kMaxBodyBytes
  ~TransportAnswer();
};

// Payload of the error RoundTrip returns for a request that cannot be built (a malformed URL):
// nothing was sent, and the caller returns that error as it is, without another attempt.
struct RequestNotBuilt {};

struct Client::Transport {
  explicit Transport(Options opts);
  ~Transport();

  // Sends the request and follows redirects. Every failure is a transport failure (no answer),
  // except one that carries RequestNotBuilt; a cancelled context's error is the cause of the
  // one it returns.
  Result<TransportAnswer> RoundTrip(const Context& ctx, const TransportRequest& req);
  void CloseIdle();

  struct Slot;

 private:
  std::unique_ptr<Slot> take();
  void give(std::unique_ptr<Slot> slot);

  const Options opts_;
  std::mutex mu_;  // guards idle_ and generation_
  std::vector<std::unique_ptr<Slot>> idle_;
  uint64_t generation_ = 0;
};

// Whole-request limit of one attempt, redirects included.
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr int kMaxRedirects = 10;

// Where a request goes: scheme and host in lower case, and the port (the scheme's default
// when the URL names none).
struct Origin {
  std::string scheme;
  std::string host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

// One hop of a request's redirect chain: what is sent, and where.
struct Hop {
  std::string method;
  std::string url;
  Origin origin;
  const std::string* body;
  bool send_auth;
};

bool IsRedirect(long status);

// Moves `hop` on to a redirect's target `url`, whose origin the transport parsed (nullopt when
// it did not parse), after a `status` answer that is the chain's `redirects`-th. A 301-303 turns
// anything but GET and HEAD into a GET without a body; Authorization follows only to the
// `initial` origin (same scheme, host and port). Fails, naming the target as `shown`, past
// kMaxRedirects, off http and https, from https to http, and when a body that carries
// credentials (`secret_body`) would go to another origin than `initial`.
Result<> FollowRedirect(Hop& hop, long status, int redirects, const std::string& url,
                        const std::optional<Origin>& target, const Origin& initial,
                        bool secret_body, std::string_view shown);

}  // namespace norvessa::api
