// File: netns/world.h
//
// A small real network for tunnel tests, made per run and removed on every way out:
//
//   client namespace  veth 198.18.0.2/24  <->  198.18.0.1/24 veth  exit namespace
//                                                                  wireguard-go, 10.64.0.1/16
//                                                                  "internet" 198.19.0.1 on lo
//                                                                  UDP echo on :7777 answering
//                                                                  with the source it saw
//   2001:2::2/64                     <->  2001:2::1/64; "internet" 2001:2:0:1::1 on lo
//
// The client namespace has a default route via 198.18.0.1, so without a tunnel the echo sees
// 198.18.0.2 and through the tunnel it sees the tunnel address.
//
// With two uplinks (a laptop's Wi-Fi and wired, say) the client instead reaches the exit through
// two router namespaces, each on a veth pair of its own; the exit's addresses (198.18.0.1 where
// WireGuard listens, the "internet") sit on its loopback, reached through either router:
//
//   client 198.18.1.2/24, 2001:2:0:11::2/64 <-> router A <-> 198.18.101.0/24 <-> exit
//   client 198.18.2.2/24, 2001:2:0:12::2/64 <-> router B <-> 198.18.102.0/24 <-> exit
//
// The client's default routes go through router A at first. Each router counts every packet
// that comes from the client other than WireGuard's to the exit's port: what left outside the
// tunnel. Names are unique per run
// (15 characters at most) and nothing touches the machine's own namespace: threads that must
// act inside a namespace enter it on a thread of their own.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace norvessa::netns {

// Why the test world cannot be made here (not root, no /dev/net/tun, no wireguard-go or ip),
// or empty when it can.
std::string Missing();

// Skips the test with one line, or fails it under CI (env CI set), when the world is missing.
#define NV_REQUIRE_NETNS()                                                   \
  do {                                                                       \
    std::string nv_why = ::norvessa::netns::Missing();                       \
    if (!nv_why.empty()) {                                                   \
      if (std::getenv("CI")) FAIL() << "netns tests cannot run: " << nv_why; \
      GTEST_SKIP() << "netns tests skipped: " << nv_why;                     \
    }                                                                        \
  } while (0)

// setpriv's arguments (ending in "--") that run a program with exactly the capabilities the
// tunnel service's systemd unit leaves it, the bounding set included; empty when the unit names
// none. Spawn puts them before norvessa-tunneld.
std::vector<std::string> ServicePrivileges();

struct KeyPair {
  std::array<uint8_t, 32> priv{};
  std::array<uint8_t, 32> pub{};
  std::string PrivB64() const;
  std::string PubB64() const;
  std::string PrivHex() const;
  std::string PubHex() const;
};
KeyPair NewKeyPair();
std::string Hex(const std::array<uint8_t, 32>& k);
std::array<uint8_t, 32> RandomKey();

// A child process in its own process group, killed (the whole group) on destruction.
class Child {
 public:
  Child() = default;
  Child(pid_t pid) : pid_(pid) {}
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept;
  ~Child() { Kill(9); }
  pid_t pid() const { return pid_; }
  // Sends `sig` to the group and reaps the child; returns its wait status.
  int Kill(int sig);
  // Reaps a child that exits by itself within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // The wait status of a child that has ended (reaped here, and kept), or nothing while it runs.
  std::optional<int> Ended();

 private:
  pid_t pid_ = -1;
  std::optional<int> ended_;
};

// Runs argv to completion (no shell); returns the exit code, -1 when it could not run.
int Run(const std::vector<std::string>& argv, std::string* output = nullptr);

// The process called `comm` (as /proc/PID/stat names it) whose parent is `parent`, or 0.
pid_t ChildNamed(pid_t parent, const std::string& comm);

// Runs child in a process of its own, which ends in exec or _exit and writes its output to the
// descriptor it is given; waits for its end. Returns its exit code (-1 when it could not run or
// was killed) and, when asked, its output.
int RunForked(const std::function<void(int out_fd)>& child, std::string* output = nullptr);

class World {
 public:
  static constexpr const char* kClientUnderlay = "198.18.0.2";
  static constexpr const char* kExitUnderlay = "198.18.0.1";
  static constexpr const char* kInternet = "198.19.0.1";
  static constexpr const char* kExitTunnel = "10.64.0.1";
  static constexpr const char* kClientTunnel = "10.64.0.2";
  static constexpr const char* kClientUnderlay6 = "2001:2::2";
  static constexpr const char* kExitUnderlay6 = "2001:2::1";
  static constexpr const char* kInternet6 = "2001:2:0:1::1";  // listens on TCP 443
  static constexpr int kExitPort = 51820;
  static constexpr int kEchoPort = 7777;

  struct Uplink {
    const char* client;  // the client's address on it
    const char* router;  // the router's, the gateway
    const char* client6;
    const char* router6;
  };
  static constexpr Uplink kUplinks[2] = {
      {"198.18.1.2", "198.18.1.1", "2001:2:0:11::2", "2001:2:0:11::1"},
      {"198.18.2.2", "198.18.2.1", "2001:2:0:12::2", "2001:2:0:12::1"}};

  World() : World(false) {}
  explicit World(bool two_uplinks);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  // False with a reason when setting up failed (the destructor still cleans up).
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  const std::string& id() const { return id_; }
  std::string client_ns() const { return id_ + "c"; }
  std::string exit_ns() const { return id_ + "e"; }
  std::string client_link() const { return id_ + "t"; }  // for the service's --interface
  std::string exit_link() const { return id_ + "x"; }
  const std::string& dir() const { return dir_; }
  // The client namespace's resolver file (what `ip netns exec` shows as /etc/resolv.conf),
  // naming the underlay's "ISP" DNS at first; and the service options that make the tunnel
  // service rewrite it rather than the machine's own.
  std::string client_resolv_conf() const { return "/etc/netns/" + client_ns() + "/resolv.conf"; }
  std::vector<std::string> ServiceDnsArgs() const {
    return {"--dns", "file", "--resolv-conf", client_resolv_conf(), "--state-dir", state_dir()};
  }
  // The service's state folder (the resolver file's backup), inside the run's own folder.
  std::string state_dir() const { return dir_ + "/state"; }
  static constexpr const char* kIspResolvConf = "nameserver 198.18.0.1\n";
  const KeyPair& exit_keys() const { return exit_keys_; }

  // Ends every process and removes the namespaces and files; runs once, also from exit and
  // signal paths that skip destructors.
  void Cleanup();

  // Starts argv in `ns` in its own process group; stderr and stdout go to `log` when set.
  Child Spawn(const std::string& ns, const std::vector<std::string>& argv,
              const std::string& log = "", std::map<std::string, std::string> env = {});

  // Runs `fn` on a thread that has entered `ns`.
  void In(const std::string& ns, const std::function<void()>& fn);

  // The client's peer on the exit: key, allowed IP, optional pre-shared key (hex).
  bool SetExitPeer(const std::string& client_pub_hex, const std::string& allowed,
                   const std::string& psk_hex = "");
  bool RemoveExitPeers();
  // One UAPI exchange with the exit's wireguard-go.
  std::string ExitUapi(const std::string& request);

  // Sends one datagram from the client namespace to the echo and returns the source address
  // the echo saw, or empty after `timeout` without an answer.
  std::string Echo(std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // The same from namespace `ns`.
  std::string EchoFrom(const std::string& ns,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Echo, retried until it answers or `total` passes.
  std::string EchoRetry(std::chrono::milliseconds total = std::chrono::milliseconds(3000));

  // Who reached the exit's listeners, in order: the echo (its address and the datagram), the
  // tunnel's DNS on 10.64.0.1 (bound to the tunnel link; it answers NXDOMAIN for names with
  // "canary" in them, the filter's way), the underlay's "ISP" DNS on 198.18.0.1 (answers
  // 198.19.0.53 for every name), and the IPv6 "internet" on [2001:2:0:1::1]:443.
  enum class Listener { kEcho, kTunnelDns, kIspDns, kIPv6 };
  struct Seen {
    std::string from;
    std::string what;  // the datagram, or the name asked for
  };
  std::vector<Seen> Log(Listener which);
  void ClearLogs();

  // A third namespace that the client namespace routes, as it would a container or a VM:
  //   routed namespace 198.18.3.2/24 (default via 198.18.3.1) <-> 198.18.3.1/24 client
  // with forwarding on in the client namespace. The exit sends what it has for 198.18.3.0/24
  // into its tunnel link (so an answer reaches the routed namespace only through the tunnel;
  // the exit's peer must list the range). Made on demand; removed with the rest.
  static constexpr const char* kRouted = "198.18.3.2";
  std::string routed_ns() const { return id_ + "r"; }
  bool AddRoutedNamespace();

  // Two-uplink worlds: the router namespaces, the client's link on each uplink, and the packets
  // from the client that each router saw outside WireGuard since the last reset.
  bool two_uplinks() const { return two_uplinks_; }
  std::string router_ns(int i) const { return id_ + (i == 0 ? "u" : "v"); }
  std::string uplink_link(int i) const { return id_ + (i == 0 ? "a" : "b"); }
  int64_t LeakedPackets(int i);
  bool ResetLeakCounters();
  // Runs `ip` with these arguments in `ns`; true when it succeeded.
  bool Ip(const std::string& ns, std::vector<std::string> args, std::string* output = nullptr);

  // Interface, rule and table checks in the client namespace.
  bool ClientLinkExists(const std::string& name);
  // "ip rule" and "ip route show table T" text of the client namespace, for assertions.
  std::string ClientRules();
  std::string ClientTable(uint32_t table, int family = 4);

  // The configuration the account service would send for this exit, with the private key set.
  std::string ClientConf(const KeyPair& client, const std::string& allowed = "0.0.0.0/0, ::/0",
                         const std::string& extra_peer = "") const;

 private:
  bool MakeDirect();
  bool MakeTwoUplinks();
  std::atomic<bool> cleaned_{false};
  bool two_uplinks_ = false;
  std::string error_;
  std::string id_;
  std::string dir_;
  KeyPair exit_keys_;
  Child exit_wg_;
  std::atomic<bool> stop_{false};
  bool StartResponders();
  int echo_fd_ = -1;
  int tunnel_dns_fd_ = -1, isp_dns_fd_ = -1, v6_fd_ = -1;
  std::thread echo_, responders_;
  std::mutex log_mu_;
  std::vector<Seen> echo_log_, tunnel_dns_log_, isp_dns_log_, v6_log_;
};

}  // namespace norvessa::netns
