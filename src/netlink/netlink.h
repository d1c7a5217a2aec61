// File: netlink/netlink.h
//
// The routing changes the tunnel service makes, spoken directly to the kernel over rtnetlink
// (libmnl): link MTU and state, addresses, routes in a chosen table, policy rules with explicit
// priorities, and deleting all of these again. Every call acts on the network namespace of the
// calling thread and waits for the kernel's acknowledgement.
//
// Promises: a failed call returns the kernel's errno in the error (SysErrno payload) and leaves
// what earlier calls made in place for the caller to remove; removals of things already gone
// succeed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"
#include "netaddr/netaddr.h"

namespace norvessa::netlink {

struct Route {
  int family = 4;        // 4 or 6
  netaddr::Prefix dst;   // masked; /0 for a default route
  int ifindex = 0;       // 0 for an unreachable route
  uint32_t table = 254;  // main
  bool unreachable = false;
};

struct Rule {
  int family = 4;
  uint32_t priority = 0;
  uint32_t table = 0;
  uint32_t fwmark = 0;             // matched when non-zero (with mask 0xffffffff)
  bool invert = false;             // "not fwmark"
  int suppress_prefixlength = -1;  // >= 0 adds suppress_prefixlength
};

class Socket {
 public:
  static Result<std::unique_ptr<Socket>> Open();
  ~Socket();

  Result<> SetLink(int ifindex, int mtu, bool up);
  Result<> AddAddress(int ifindex, const netaddr::Prefix& p);
  // Creates the route; one with the same destination, table and metric that exists already
  // (whoever made it) fails the call with EEXIST and is left as it was.
  Result<> AddRoute(const Route& r);
  Result<> AddRule(const Rule& r);
  // Deletes every rule of `family` at `priority`.
  Result<> DeleteRules(int family, uint32_t priority);
  // Deletes every route of `family` in `table`.
  Result<> FlushTable(int family, uint32_t table);
  // Deletes the link called `name`; success when there is none.
  Result<> DeleteLink(const std::string& name);

  // Tables that hold routes, for tests and leftovers checks.
  Result<std::vector<Route>> ListRoutes(int family, uint32_t table);
  Result<std::vector<Rule>> ListRules(int family);

 private:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The interface index of `name`, or 0 when there is no such link.
int LinkIndex(const std::string& name);

// Writes a /proc/sys/net value (the calling thread's namespace).
Result<> SetSysctl(const std::string& path, const std::string& value);

}  // namespace norvessa::netlink
