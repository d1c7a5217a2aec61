// Internal to tunneld: systemd-resolved's link settings over D-Bus (its Manager object on the
// system bus, or on the bus at another address for tests). Every connection and call is bounded
// by `timeout`; nothing here waits on a main loop of the caller's.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace norvessa::tunneld::resolved {

inline constexpr std::chrono::milliseconds kTimeout{4000};

// Whether systemd-resolved runs and answers for this network namespace: its name has an owner
// on the bus, and that owner lives in the caller's network namespace (a service started in
// another namespace would otherwise set a link of the machine's own that shares the index).
// `bus` is a D-Bus address; empty means the system bus. An unreachable bus is "no".
bool Running(const std::string& bus, std::chrono::milliseconds timeout = kTimeout);

// Gives link `ifindex` the servers (IP literals), makes it the route for every name ("." as a
// routing domain, plus the search domains) and the default route for lookups. On any failure
// the link is reverted, so it is left as it was before. A resolved without SetLinkDefaultRoute
// (older versions) is set without it.
Result<> SetLink(const std::string& bus, int ifindex, const std::vector<std::string>& servers,
                 const std::vector<std::string>& domains,
                 std::chrono::milliseconds timeout = kTimeout);

// Drops every setting of link `ifindex`. Success when resolved no longer knows the link or no
// longer runs: its settings went with it.
Result<> RevertLink(const std::string& bus, int ifindex,
                    std::chrono::milliseconds timeout = kTimeout);

// Hears systemd-resolved start again: a new owner of its bus name, which has forgotten every
// link's settings. Runs a thread of its own for the bus's signals while it lives; `fd` (an
// eventfd) becomes readable after each new owner, and `Take` reads it. A bus that cannot be
// reached is an error of `Open`.
class OwnerWatch {
 public:
  static Result<std::unique_ptr<OwnerWatch>> Open(const std::string& bus,
                                                  std::chrono::milliseconds timeout = kTimeout);
  ~OwnerWatch();
  OwnerWatch(const OwnerWatch&) = delete;
  OwnerWatch& operator=(const OwnerWatch&) = delete;
  int fd() const;
  // Whether a new owner came since the last call.
  bool Take();

  struct Impl;

 private:
  explicit OwnerWatch(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace norvessa::tunneld::resolved
