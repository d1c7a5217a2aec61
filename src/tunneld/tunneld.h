// File: tunneld/tunneld.h
//
// norvessa-tunneld, the privileged tunnel service for Linux. A `Controller` owns the one tunnel:
// it parses the client's WireGuard configuration itself, runs wireguard-go as a child, and sets
// addresses, routes and policy rules over netlink; `Serve` answers the client's frames on a Unix
// socket. No shell, `ip` or `wg` is ever run.
//
// Promises:
// - Connects and disconnects run one at a time on the controller's own thread (the thread the
//   wireguard-go child is tied to); status and ping never wait for them.
// - A refused configuration changes nothing; a connect that fails later undoes all it made.
// - Disconnect, a dead wireguard-go, SIGTERM/SIGINT and the next start all remove the link, the
//   rules at the service's priorities and the routes of its table.
// - The kill switch fails closed: a connect with `kill_switch` installs it while wireguard-go
//   starts, and before the device gets its keys and peer, before any route or rule and before
//   DNS; it outlives a dead wireguard-go, SIGTERM and a crash, and a new start keeps a table
//   it finds. Only a clean disconnect or a connect without `kill_switch` removes it. What the
//   answers report as `kill_switch_on` is read back from the kernel.
// - The configuration's DNS servers hold while the tunnel is up; every way it ends, and the
//   next start after a crash, puts the system's own back. A clean disconnect removes the kill
//   switch whether or not that succeeds.
// - The tunnel's routes live in its own table behind rules at its two priorities; no route
//   the service did not make is ever replaced, so after the tunnel the routes are as before.
// - Only root and members of the service's group are served; others are closed unanswered.
//   A caller other than root has at most `max_per_caller` connections served at a time, and
//   every caller has `header_deadline` to start its request; more, or later, are closed.
// - While a tunnel is up it is watched (see watch.h): what the service made and another program
//   removed is put back, the underlay's loss and return, the path MTU, liveness, a suspend and
//   a rewritten resolver file are acted on; the kill switch stays exactly as it is throughout.
// - Keys are never logged and are wiped after use.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "svcapi/svcapi.h"

namespace norvessa::tunneld {

struct Options {
  std::string socket = "/run/norvessa/tunnel.sock";
  std::string wireguard_go = "/usr/bin/wireguard-go";
  std::string iface = "norvessa0";     // the link's name; unique per machine, as the UAPI folder is
  std::string group = "norvessa";      // callers allowed besides root; mode 0600 when it is absent
  int socket_mode = -1;                // forced mode (tests); -1 picks 0660 or 0600
  uint32_t table = 51870;              // routing table and fwmark of a default-route tunnel
  uint32_t rule_priority = 31870;      // suppress rule here, fwmark rule one after it
  std::string nft;                     // empty: the kill switch through libnftables in this process
  std::string nft_table = "norvessa";  // the kill switch's table (family inet)
  std::string dns_backend = "auto";    // "auto", "resolved", "resolvconf", "file" (rewrite), "none"
  std::string resolv_conf = "/etc/resolv.conf";
  std::string resolvconf = "/sbin/resolvconf";
  std::string resolved_bus;  // D-Bus address of systemd-resolved's bus; empty: the system bus
  std::string state_dir = "/var/lib/norvessa";  // the resolver file's backups, per namespace
  // Development builds only: a file holding seconds to add to the boot clock, which reads as a
  // suspend of that long (tests of the resume).
  std::string dev_clock_file;
  // Where the service asks, outside the tunnel, whether a captive portal holds the network
  // when a tunnel's handshakes do not complete ("http://host[:port][/path]", answered with 204
  // where there is none); empty: never asked.
  std::string portal_check = "http://norvessa.net/generate_204";
  int max_connections = 32;
  int max_per_caller = 8;  // connections at a time per caller uid other than root
  std::chrono::milliseconds header_deadline{1000};  // for a request's 4-byte header
  std::chrono::milliseconds read_deadline{5000};    // for the rest, and for the answer
};

// Error codes of the service's own answers (refused configurations carry wgconf's codes).
inline constexpr std::string_view kCodeBadRequest = "bad_request";
inline constexpr std::string_view kCodeUnknownKind = "unknown_kind";
inline constexpr std::string_view kCodeEndpoint = "endpoint_unresolved";
inline constexpr std::string_view kCodeDevice = "device_failed";
inline constexpr std::string_view kCodeRouting = "routing_failed";
inline constexpr std::string_view kCodeFirewall = "firewall_failed";
inline constexpr std::string_view kCodeDns = "dns_failed";
inline constexpr std::string_view kCodeAfterDisconnect = "after_disconnect_unsupported";

// An error with the code its answer carries.
struct Coded {
  std::string code;
};
Error CodedError(std::string_view code, std::string text);

class Controller {
 public:
  explicit Controller(Options opts);
  ~Controller();
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  // Removes a link, rules and routes that an earlier run left behind.
  Result<> RemoveLeftovers();
  // `caller_uid`: the user whose sockets the kill switch lets reach the request's account
  // service (its peer credentials).
  Result<svcapi::ConnectResponse> Connect(const svcapi::ConnectRequest& req,
                                          uint32_t caller_uid = 0);
  Result<> Disconnect(const svcapi::DisconnectRequest& req);
  svcapi::StatusResponse Status();
  // Takes everything down; the controller accepts no more work.
  void Shutdown();

  const Options& options() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Answers one request body (an Envelope's JSON) with a Response's JSON. The body may hold keys;
// the caller wipes it.
std::string HandleFrame(Controller& c, std::string_view body,
                        std::chrono::steady_clock::time_point started, uint32_t caller_uid = 0);

// Listens on opts.socket until SIGTERM or SIGINT (which the caller has blocked in every
// thread), then takes the tunnel down and removes the socket. Returns the exit status.
int Serve(Controller& c);

}  // namespace norvessa::tunneld
