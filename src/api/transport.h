// The HTTP transport under api::Client: libcurl with a pool of connections, manual redirects
// (so Authorization can follow to subdomains) and cancellation through the Context.
// Private to the api module.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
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

// True when Authorization may go from `initial_host` to `host`: the same host or a subdomain.
bool SameHostOrSubdomain(std::string_view host, std::string_view initial_host);

// One hop of a request's redirect chain: what is sent, and where.
struct Hop {
  std::string method;
  std::string url;
  const std::string* body;
  bool send_auth;
};

bool IsRedirect(long status);

// Moves `hop` on to a redirect's target `url`, whose scheme and host the transport parsed (empty
// when it did not parse), after a `status` answer that is the chain's `redirects`-th: a 301-303
// turns anything but GET and HEAD into a GET without a body, and Authorization follows only to
// the first hop's host or its subdomains. Fails past kMaxRedirects or off http and https, naming
// the target as `shown`.
Result<> FollowRedirect(Hop& hop, long status, int redirects, const std::string& url,
                        std::string_view scheme, std::string_view host,
                        std::string_view initial_host, std::string_view shown);

}  // namespace norvessa::api
