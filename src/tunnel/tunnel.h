// File: tunnel/tunnel.h
//
// The one place that brings the VPN tunnel up and takes it down. A connect makes a fresh
// WireGuard key pair and a fresh ML-KEM-768 key pair, asks the account service for a peer on
// the chosen exit, completes the post-quantum exchange that yields the pre-shared key, fills
// the private key into the configuration the account service returned, and hands it to the
// privileged tunnel service. The private key leaves the process only towards that service.
//
// Connects and disconnects exclude each other through an atomic claim: a second caller is
// turned away at once with ErrBusy() instead of waiting, and no lock is held across a network
// call. Status() and Available() take no claim and are bounded at 2 seconds each.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/api.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "svcclient/svcclient.h"

namespace norvessa::tunnel {

// The tunnel's status as the page receives it. All but Error are the service's own figures.
struct Status {
  bool Connected = false;
  std::string AssignedIP;
  std::string Endpoint;
  int64_t BytesRx = 0;
  int64_t BytesTx = 0;
  int64_t LastHandshake = 0;
  bool KillSwitchOn = false;
  std::string Error;  // why the service could not be asked
  // The service's own view of a tunnel that is up, passed through as it came and absent when
  // the service did not give it: "ok", "stale" or "offline"; whether it gave up keeping the
  // tunnel's resolver file; the link's MTU; seconds since the last handshake.
  std::string Health;
  bool DNSOverridden = false;
  int MTU = 0;
  std::optional<int64_t> HandshakeAgeSeconds;
  // The service found a captive portal holding the network (its check outside the tunnel).
  bool CaptivePortal = false;
  // The client's own: it is bringing a tunnel that dropped back on its own (App fills it).
  bool Reconnecting = false;
  static constexpr auto JsonFields() {
    namespace J = norvessa::json;
    return std::tuple{J::F("connected", &Status::Connected),
                      J::F("assigned_ip", &Status::AssignedIP, J::kOmitEmpty),
                      J::F("endpoint", &Status::Endpoint, J::kOmitEmpty),
                      J::F("bytes_rx", &Status::BytesRx, J::kOmitEmpty),
                      J::F("bytes_tx", &Status::BytesTx, J::kOmitEmpty),
                      J::F("last_handshake_unix", &Status::LastHandshake, J::kOmitEmpty),
                      J::F("kill_switch_on", &Status::KillSwitchOn, J::kOmitEmpty),
                      J::F("error", &Status::Error, J::kOmitEmpty),
                      J::F("health", &Status::Health, J::kOmitEmpty),
                      J::F("dns_overridden", &Status::DNSOverridden, J::kOmitEmpty),
                      J::F("mtu", &Status::MTU, J::kOmitEmpty),
                      J::F("handshake_age_seconds", &Status::HandshakeAgeSeconds, J::kOmitEmpty),
                      J::F("captive_portal", &Status::CaptivePortal, J::kOmitEmpty),
                      J::F("reconnecting", &Status::Reconnecting, J::kOmitEmpty)};
  }
};

// Where the time of a connect went: for benchmarks and diagnostics.
struct ConnectTimes {
  std::chrono::nanoseconds keys{};     // the WireGuard and ML-KEM key pairs
  std::chrono::nanoseconds account{};  // the account service's round trips
  std::chrono::nanoseconds pqc{};      // decapsulation, encapsulation and the pre-shared key
  std::chrono::nanoseconds service{};  // the tunnel service's exchange
};

// "tunnel: busy; another connect/disconnect in flight". Test with err.is(ErrBusy()).
const Error& ErrBusy();

class Manager {
 public:
  Manager(std::shared_ptr<api::Client> api, std::shared_ptr<svcclient::Client> svc);

  // Success means the tunnel service reported the tunnel up.
  Result<> Connect(const Context& ctx, const std::string& serverID);
  // A connect that replaces a tunnel of this process which may still be up, without taking it
  // (or its kill switch) down first: the service swaps the device in place. The old peer is
  // released once the new tunnel is up.
  Result<> Reconnect(const Context& ctx, const std::string& serverID);
  // Fails only with ErrBusy(); failures of the two services are swallowed.
  Result<> Disconnect(const Context& ctx);
  // Never fails; a failure to ask the service is carried in Error. Waits at most 2 seconds,
  // and no longer than `ctx` lasts.
  tunnel::Status Status(const Context& ctx = Context::Background());
  // Whether the tunnel service answers a ping within 2 seconds.
  bool Available();
  // The device of the last successful connect; kept after a disconnect.
  std::string ActiveDeviceID();
  // The split of the last successful connect.
  ConnectTimes LastConnectTimes();

  // Whether connect requests ask the service for the kill switch. Set before sharing.
  bool KillSwitch = true;

  // The numeric addresses of a host name, [] when it has none or cannot be resolved. The
  // system's resolver unless replaced (tests, before sharing).
  using HostResolver = std::function<std::vector<std::string>(const std::string& host)>;
  void SetHostResolver(HostResolver r) { resolve_ = std::move(r); }

  // The claim state, for tests and diagnostics.
  int32_t State() const { return state_.load(); }

 private:
  class Claim;

  const std::shared_ptr<api::Client> api_;
  const std::shared_ptr<svcclient::Client> svc_;
  std::atomic<int32_t> state_{0};
  std::mutex mu_;  // guards activePub_, lastDeviceID_, lastTimes_ and control_; never held
                   // across a call
  std::string activePub_;
  std::string lastDeviceID_;
  ConnectTimes lastTimes_;
  // The account service's addresses as the last connect that could resolve its name found
  // them: a reconnect behind the kill switch has no DNS, so it uses these.
  std::optional<svcapi::ControlAccess> control_;
  HostResolver resolve_;

  Result<> connectClaimed(const Context& ctx, const std::string& serverID, bool replace);
  // The control access for a connect: numeric origins as they are; a name resolved now when
  // `fresh` (a connect by the user, while DNS works), else (and when that fails) the addresses
  // kept from before, which the account-service client is then pinned to as well.
  std::optional<svcapi::ControlAccess> controlAccess(bool fresh);
};

// The host and port of `origin` ("scheme://host[:port][/…]", IPv6 without its brackets);
// nullopt when it is not understood.
struct OriginHost {
  std::string host;
  int port = 0;
};
std::optional<OriginHost> ParseOrigin(std::string_view origin);

// The account service of `origin` as the kill switch is to let it through: its address and
// port. nullopt when the host is a name (the service's rules take only numeric addresses; the
// manager resolves names itself) or the origin is not understood.
std::optional<svcapi::ControlAccess> ControlAccessFor(std::string_view origin);

std::shared_ptr<Manager> New(std::shared_ptr<api::Client> api,
                             std::shared_ptr<svcclient::Client> svc);

}  // namespace norvessa::tunnel
