// File: killswitch/killswitch.h
//
// The tunnel service's kill switch: one nftables table of its own (family inet, policy drop)
// that lets nothing leave outside the tunnel but what the tunnel itself needs. `Ruleset` is a
// pure function from the tunnel's configuration to the table's text; `Install` replaces all of
// the table's rules in one nft transaction, the chains and their drop policy kept, so there is
// no moment in which a packet can pass between the old rules and the new; `Remove` deletes it,
// `Installed` reads back whether the table is in the kernel (which, not what was asked, is what
// the service reports).
//
// What passes, in this order of rules:
// - loopback;
// - DNS (port 53, UDP and TCP) only out of the tunnel interface to the configuration's DNS
//   servers; every other port-53 packet is rejected before any broader accept;
// - TCP to the account service's addresses and port, only from the calling user's sockets, so
//   the client can ask for a new peer while the tunnel is down;
// - the service's captive-portal check: TCP to its address and port, only from root's sockets
//   carrying the device's fwmark;
// - the WireGuard endpoint, only for packets carrying the device's fwmark;
// - the tunnel interface, matched by name (so a restarted device is covered and the rule can
//   exist before the link does);
// - DHCP from root-owned sockets to 255.255.255.255 and ff02::1:2 only, and IPv6 neighbour
//   and router discovery;
// - destinations the AllowedIPs leave outside the tunnel, for a family the tunnel has an
//   address of (a family without one gets no way out at all), and the LAN ranges;
// - inbound: replies to the above, and with LAN access nothing from outside the tunnel may be
//   addressed to the tunnel's own address (CVE-2019-14899);
// - forwarded (what this machine routes for containers, VMs or namespaces): only what goes in
//   or out of the tunnel interface, and to or from the LAN ranges.
//
// Promises: the table is never half-installed; nothing is passed through a shell and no
// configuration text appears on a command line. The ruleset goes to nftables' own library in
// this process (no child process, one transaction per call), or, when a program is named, on
// that program's standard input.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "netaddr/netaddr.h"

namespace norvessa::killswitch {

struct Plan {
  std::string table = "norvessa";  // the nftables table's name (family inet)
  std::string iface;               // the tunnel link's name
  uint32_t fwmark = 0;             // the device's mark on its own packets
  netaddr::Addr endpoint;          // the WireGuard server, numeric
  uint16_t endpoint_port = 0;
  std::vector<netaddr::Prefix> addresses;  // the tunnel's own addresses
  std::vector<netaddr::Prefix> allowed;    // AllowedIPs: what goes through the tunnel
  std::vector<netaddr::Addr> dns;          // DNS servers, reached only through the tunnel
  std::vector<netaddr::Prefix> lan;        // LAN ranges reachable directly; LAN access when set
  // The account service's addresses and TCP port, reachable outside the tunnel only from the
  // sockets of `control_uid` (the user who asked for the tunnel); none when empty.
  std::vector<netaddr::Addr> control;
  uint16_t control_port = 0;
  uint32_t control_uid = 0;
  // The service's captive-portal check: TCP to these addresses and port, only from root's
  // sockets that carry `fwmark`; none when empty.
  std::vector<netaddr::Addr> portal;
  uint16_t portal_port = 0;
};

// The nft script that replaces the table whole (create, delete, define: one transaction).
std::string Ruleset(const Plan& plan);

// The nft script that deletes the table.
std::string RemoveScript(const std::string& table);

struct Nft {
  std::string binary;  // empty: libnftables in this process; else an nft program to run
  std::string table = "norvessa";
};

// Runs argv[0] (a path; no shell, no PATH search) with `input` on its standard input; returns
// its exit status (128 + signal when killed) and, in `output`, what it wrote (up to 64 KiB).
Result<int> RunProgram(std::vector<std::string> argv, const std::string& input,
                       std::string* output);

// Runs `script` as one nftables transaction (only checked with check_only): through libnftables
// when `binary` is empty, else as `binary [-c] -f -` with the script on standard input. The
// error carries nftables' own text.
Result<> RunScript(const std::string& binary, const std::string& script, bool check_only = false);

// Runs one nftables command (such as a listing) the same two ways; returns 0 on success or
// nftables' status otherwise, and in `output` what it printed, its errors included.
Result<int> RunCommand(const std::string& binary, const std::vector<std::string>& args,
                       std::string* output);

Result<> Install(const Nft& nft, const Plan& plan);
// Success when there is no table.
Result<> Remove(const Nft& nft);
// Whether our table is installed with a dropping output chain; nullopt when nft could not
// tell (callers deciding whether to remove a guard take that as installed). Without a program,
// one netlink request for the table's output chain answers it, not a listing.
std::optional<bool> Query(const Nft& nft);
bool Installed(const Nft& nft);

}  // namespace norvessa::killswitch
