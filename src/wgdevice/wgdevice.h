// File: wgdevice/wgdevice.h
//
// A userspace WireGuard device: wireguard-go run as a child in the foreground and configured
// only over its UAPI socket (/var/run/wireguard/IFACE.sock, a line protocol with lower-case hex
// keys). The child is started from a thread that lives as long as the service, since
// PR_SET_PDEATHSIG follows the thread that forked; it dies with the service.
//
// Promises: request texts holding keys are wiped after sending; UAPI answers are parsed with
// bounds (an answer over 1 MiB or without its final errno line is an error, never a hang past
// the exchange timeout).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "wgconf/wgconf.h"

namespace norvessa::wgdevice {

inline constexpr size_t kMaxAnswer = 1 << 20;

std::string SocketPath(std::string_view iface);

struct PeerState {
  std::string PublicKeyHex;
  std::string Endpoint;
  int64_t LastHandshakeSec = 0;
  int64_t RxBytes = 0;
  int64_t TxBytes = 0;
};

struct DeviceState {
  int ListenPort = 0;
  std::vector<PeerState> Peers;
};

// The answer to get=1 (without the request); fails on a non-zero errno or a malformed line.
Result<DeviceState> ParseGetAnswer(std::string_view text);
// The errno of a set=1 answer.
Result<int> ParseSetAnswer(std::string_view text);

// The set=1 request for a configuration: the private key, fwmark (0 leaves it unset), and the
// one peer replacing any earlier one. `endpoint` is numeric ("1.2.3.4:51820", "[::1]:51820").
// Holds keys: the caller wipes it.
std::string SetRequest(const wgconf::Config& cfg, const std::string& endpoint, uint32_t fwmark);

// One UAPI exchange: sends `request` (which must end with a blank line) and reads the answer
// up to its blank line, within `timeout`.
Result<std::string> Exchange(std::string_view iface, std::string_view request,
                             std::chrono::milliseconds timeout);

// get=1 and its answer parsed; the answer, which names the private key, is wiped.
Result<DeviceState> Get(std::string_view iface, std::chrono::milliseconds timeout);

// What a forced handshake needs to know of the one peer; nothing of it is secret.
struct HandshakeTarget {
  std::string PublicKeyHex;
  std::string Endpoint;         // numeric, as in SetRequest
  int PersistentKeepalive = 0;  // the configuration's interval, put back afterwards
};

// Makes the device start a new handshake with the peer at once, whatever state its session is
// in. wireguard-go keeps using a session that is still valid however the network changed, and
// no UAPI key expires one but a change of the device's private key; so in one request the
// endpoint is set again (which also drops the source address the device had cached), the
// private key is set to a throwaway one and back (its sessions expire), and a keepalive is
// asked for (a persistent keepalive turned on), which with no session starts a handshake. The
// private key is read from the device for this and wiped with every buffer that held it; on a
// failure the device's own key is set again.
Result<> Rehandshake(std::string_view iface, const HandshakeTarget& peer,
                     std::chrono::milliseconds timeout);

// A running wireguard-go for one interface.
class Process {
 public:
  Process() = default;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  // Starts `binary -f iface` and waits until its UAPI socket answers.
  static Result<std::unique_ptr<Process>> Start(const std::string& binary, std::string iface,
                                                std::chrono::milliseconds timeout);

  pid_t pid() const { return pid_; }
  // A pollable descriptor that becomes readable when the child exits.
  int exit_fd() const { return pidfd_; }
  bool Alive();
  // SIGTERM, then SIGKILL if it lingers; reaps the child. Harmless when already gone.
  void Stop();

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  bool reaped_ = false;
  std::string iface_;
};

// Removes a UAPI socket file that no process listens on any more.
void RemoveStaleSocket(std::string_view iface);

}  // namespace norvessa::wgdevice
