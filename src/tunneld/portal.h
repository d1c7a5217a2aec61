// Internal to tunneld: the captive-portal check. A network that holds every connection until
// its user signs in on a web page (a hotel's, a train's) lets the underlay up and swallows
// WireGuard's handshakes. When a tunnel waits like that, the service itself asks a check
// address for "204 No Content", outside the tunnel: one plain-HTTP request from a socket that
// carries the device's fwmark, which routes it beside the tunnel and which the kill switch lets
// out to exactly the check address's IP and port (from root's sockets) and nothing else. Any
// other answer (a redirect, a login page) means a portal; no answer at all says nothing. The
// user's browser is given no way out: opening the sign-in page stays the user's choice.
//
// Bounds: one check at a time, none before a tunnel has waited `grace`, then at most one per
// `every` while it keeps waiting; each check within `limit`, and at most kMaxAnswer bytes of
// its answer read.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "netaddr/netaddr.h"

namespace norvessa::tunneld {

// Where the check asks: "http://host[:port][/path]".
struct PortalTarget {
  std::string host;  // a name or a numeric address (IPv6 without its brackets)
  uint16_t port = 80;
  std::string path = "/";
};

// Plain HTTP only (a portal answers in place of the real host; there is nothing to keep
// secret). Refuses user info, fragments, control characters and hosts that are no host.
Result<PortalTarget> ParsePortalUrl(std::string_view url);

enum class PortalAnswer {
  kNone,     // the check address answered 204: the way out is open
  kPortal,   // something else answered in its place
  kUnknown,  // nothing answered (refused, reset, timed out): nothing is known
};

inline constexpr size_t kMaxAnswer = 4096;

// The answer's first bytes, as read: 204 on an HTTP status line is kNone; any other complete
// status line, or anything that is no status line, is kPortal; nothing at all is kUnknown.
PortalAnswer ReadPortalAnswer(std::string_view head);

// One request to `addr` for `t`, from a socket carrying `mark`, ended after `limit`.
PortalAnswer CheckPortal(const netaddr::Addr& addr, const PortalTarget& t, uint32_t mark,
                         std::chrono::milliseconds limit);

// When a check is due, on the clock it is given.
class PortalSchedule {
 public:
  using Mono = std::chrono::steady_clock::time_point;
  struct Rules {
    std::chrono::seconds grace{5};   // WireGuard's first handshake retry comes after 5 s
    std::chrono::seconds every{30};  // between two checks of one wait
  };
  PortalSchedule() = default;
  explicit PortalSchedule(Rules r) : rules_(r) {}

  // `waiting`: the tunnel is up, its underlay too, and no handshake completes. True when a
  // check is to start now (the caller starts it, unless one still runs: `busy`).
  bool Due(Mono now, bool waiting, bool busy);
  // A new tunnel: what was seen before says nothing.
  void Reset();

 private:
  Rules rules_;
  std::optional<Mono> waiting_since_;
  std::optional<Mono> last_;
};

}  // namespace norvessa::tunneld
