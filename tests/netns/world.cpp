/*
 * Builds a throwaway network test world and tears it down again. The constructor makes the client
 * and exit namespaces, joined either by one veth pair or through two router namespaces, then
 * writes the client's resolver file, starts and configures a wireguard-go exit, and starts UDP
 * echo, two DNS responders and an IPv6 TCP listener in the exit namespace. Each listener's thread
 * records what it saw under log_mu_ for Log() to copy out. Spawn and In run programs and code
 * inside a namespace. Cleanup runs once per world, from the destructor or from the exit and signal
 * hooks that reach every world still in g_worlds.
 */
#include "world.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "core/encoding.h"
#include "wgdevice/wgdevice.h"

namespace norvessa::netns {

namespace {

using Clock = std::chrono::steady_clock;

// Looks only in these four fixed directories, not in PATH; true as soon as any of them holds an
// executable file of that name.
bool Executable(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"})
    if (::access((std::string(dir) + name).c_str(), X_OK) == 0) return true;
  return false;
}

// Worlds still standing, for the exit and signal paths that skip destructors.
std::mutex g_mu;
// The constructor adds a world before building anything, so a half-built world is still cleaned
// up; the destructor removes it before its own Cleanup.
std::set<World*> g_worlds;

// Swapping the set out under the lock means each world is taken by one caller only, and Cleanup
// runs without g_mu held; World::cleaned_ guards against a second run from the destructor.
void CleanupAll() {
  std::set<World*> worlds;
  {
    std::lock_guard lock(g_mu);
    worlds.swap(g_worlds);
  }
  for (World* w : worlds) w->Cleanup();
}

// After cleaning up, the default action is restored and the signal raised again, so the process
// still ends by that same signal.
void OnSignal(int sig) {
  CleanupAll();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Runs once per process however many worlds are made. atexit covers normal exit and exit(); the
// handlers cover these four signals only.
void InstallCleanupHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(CleanupAll);
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV}) ::signal(sig, OnSignal);
  });
}

// The pointers point into v's strings and end with the null that exec needs, so v must outlive the
// result and must not change size meanwhile.
std::vector<char*> Argv(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Returns the first unmet need, checked in this order; an empty string means the world can be
// built.
std::string Missing() {
  if (::geteuid() != 0) return "needs root";
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
  if (!Executable("ip")) return "needs ip (iproute2)";
  if (!Executable("wireguard-go")) return "needs wireguard-go";
  return "";
}

// Turns the service unit's capability set into a setpriv prefix. Example:
// "CapabilityBoundingSet=CAP_NET_ADMIN CAP_NET_RAW" becomes
// "--bounding-set=-all,+net_admin,+net_raw". An unreadable unit file, or one without that line,
// gives no capabilities.
std::vector<std::string> ServicePrivileges() {
  std::ifstream unit(std::string(NORVESSA_SOURCE_DIR) + "/packaging/norvessa-tunneld.service");
  std::string caps, no_new_privs;
  for (std::string line; std::getline(unit, line);) {
    if (line.starts_with("CapabilityBoundingSet=")) {
      std::istringstream names(line.substr(line.find('=') + 1));
      for (std::string cap; names >> cap;) {
        for (auto& c : cap) c = char(std::tolower(static_cast<unsigned char>(c)));
        caps += ",+" + cap.substr(cap.starts_with("cap_") ? 4 : 0);
      }
    } else if (line == "NoNewPrivileges=yes") {
      no_new_privs = "--no-new-privs";
    }
  }
  // Empty tells Spawn that no prefix could be built.
  if (caps.empty()) return {};
  std::vector<std::string> out = {"setpriv", "--bounding-set=-all" + caps, "--inh-caps=-all"};
  if (!no_new_privs.empty()) out.push_back(no_new_privs);
  out.push_back("--");
  return out;
}

std::string Hex(const std::array<uint8_t, 32>& k) { return encoding::HexEncode(k); }

std::array<uint8_t, 32> RandomKey() {
  std::array<uint8_t, 32> k{};
  RAND_bytes(k.data(), int(k.size()));
  return k;
}

// The random scalar is clamped as X25519 private keys are, then OpenSSL derives the matching
// public key from it.
KeyPair NewKeyPair() {
  KeyPair kp;
  kp.priv = RandomKey();
  kp.priv[0] &= 248;
  kp.priv[31] = uint8_t((kp.priv[31] & 127) | 64);
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, kp.priv.data(), 32);
  size_t len = 32;
  EVP_PKEY_get_raw_public_key(k, kp.pub.data(), &len);
  EVP_PKEY_free(k);
  return kp;
}

std::string KeyPair::PrivB64() const { return encoding::Base64Encode(priv); }
std::string KeyPair::PubB64() const { return encoding::Base64Encode(pub); }
std::string KeyPair::PrivHex() const { return Hex(priv); }
std::string KeyPair::PubHex() const { return Hex(pub); }

// Whatever this Child still holds is killed with signal 9 first; the source is left holding -1, so
// its own Kill or destructor does nothing.
Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    Kill(9);
    pid_ = o.pid_;
    o.pid_ = -1;
  }
  return *this;
}

// Signals both the process group and the process, then polls every 2 ms for up to 5 s before
// forcing SIGKILL and a blocking wait. Returns the raw wait status, or 0 when there was no child.
// The group exists because Spawn gives each child its own.
int Child::Kill(int sig) {
  if (pid_ <= 0) return 0;
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
  int status = 0;
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // waitpid returns 0 while the child still runs; any other value ends the loop.
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (Clock::now() > deadline) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    ::usleep(2000);
  }
  ::kill(-pid_, SIGKILL);  // anything the child left in its group
  pid_ = -1;
  return status;
}

// Polls every 2 ms. When the child has ended, whatever it left in its group is killed and the pid
// is forgotten. Returns nullopt on timeout or when there is no child.
std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  int status = 0;
  while (pid_ > 0) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      ::kill(-pid_, SIGKILL);
      pid_ = -1;
      return status;
    }
    if (Clock::now() > deadline) return std::nullopt;
    ::usleep(2000);
  }
  return std::nullopt;
}

// True only while waitpid reports the child still running. Once it is reaped, ended_ keeps the
// status, so later calls return false without waiting again.
bool Child::Running() {
  if (pid_ <= 0 || ended_) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) ended_ = status;
  return r == 0;
}

// nullopt while the child runs; its wait status once Running has reaped it.
std::optional<int> Child::Ended() {
  Running();
  return ended_;
}

// Scans /proc for a process whose stat line holds "(comm)" and whose parent is `parent`; returns
// the last such pid found, or 0.
pid_t ChildNamed(pid_t parent, const std::string& comm) {
  DIR* d = ::opendir("/proc");
  pid_t found = 0;
  while (dirent* e = d ? ::readdir(d) : nullptr) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::string line;
    std::getline(std::ifstream("/proc/" + std::string(e->d_name) + "/stat"), line);
    // The command name may itself hold spaces or ')', so the fields after it are read from the
    // last ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos || line.find("(" + comm + ")") == std::string::npos) continue;
    char state;
    int ppid = 0;
    // close + 2 skips ") " and lands on the state letter, which the ppid follows.
    if (std::sscanf(line.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == parent)
      found = pid;
  }
  if (d) ::closedir(d);
  return found;
}

// The child gets the pipe's write end. The parent closes its own copy, so the read loop ends when
// every copy in the child is closed. Returns the exit code, or -1 when fork fails or the child
// dies by a signal.
int RunForked(const std::function<void(int out_fd)>& child, std::string* output) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    child(pipefd[1]);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  ::close(pipefd[0]);
  int status = 0;
  // If fork failed, the write end is already closed, so the read above saw end of file at once and
  // this returns -1.
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  if (output) *output = out;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Stdout and stderr both go into the pipe; dup2 clears close-on-exec on fds 1 and 2, so the exec'd
// program keeps them. If execvp fails, RunForked exits the child with 127.
int Run(const std::vector<std::string>& argv_in, std::string* output) {
  // Copied because Argv needs non-const strings.
  std::vector<std::string> argv = argv_in;
  return RunForked(
      [&](int out_fd) {
        ::dup2(out_fd, 1);
        ::dup2(out_fd, 2);
        auto a = Argv(argv);
        ::execvp(a[0], a.data());
      },
      output);
}

namespace {

// Stops at the first step that exits non-zero, and puts that command line and its output into
// *error.
bool RunSteps(const std::vector<std::vector<std::string>>& steps, std::string* error) {
  for (const auto& s : steps) {
    std::string out;
    if (Run(s, &out) != 0) {
      std::string what;
      for (const auto& a : s) what += a + " ";
      *error = "setup step failed: " + what + ": " + out;
      return false;
    }
  }
  return true;
}

}  // namespace

// One veth pair: client and exit underlays share a /24, and kInternet sits on the exit's loopback
// behind the client's default route. nodad makes the IPv6 addresses usable at once, without
// duplicate address detection.
bool World::MakeDirect() {
  const std::string C = client_ns(), E = exit_ns(), A = id_ + "a", B = id_ + "b";
  return RunSteps(
      {
          {"ip", "netns", "add", C},
          {"ip", "netns", "add", E},
          {"ip", "link", "add", A, "netns", C, "type", "veth", "peer", "name", B, "netns", E},
          {"ip", "-n", C, "addr", "add", std::string(kClientUnderlay) + "/24", "dev", A},
          {"ip", "-n", E, "addr", "add", std::string(kExitUnderlay) + "/24", "dev", B},
          {"ip", "-n", C, "link", "set", A, "up"},
          {"ip", "-n", E, "link", "set", B, "up"},
          {"ip", "-n", C, "link", "set", "lo", "up"},
          {"ip", "-n", E, "link", "set", "lo", "up"},
          {"ip", "-n", E, "addr", "add", std::string(kInternet) + "/32", "dev", "lo"},
          {"ip", "-n", C, "route", "add", "default", "via", kExitUnderlay},
          {"ip", "-n", C, "addr", "add", std::string(kClientUnderlay6) + "/64", "dev", A, "nodad"},
          {"ip", "-n", E, "addr", "add", std::string(kExitUnderlay6) + "/64", "dev", B, "nodad"},
          {"ip", "-n", E, "addr", "add", std::string(kInternet6) + "/128", "dev", "lo", "nodad"},
          {"ip", "-n", C, "-6", "route", "add", "default", "via", kExitUnderlay6},
      },
      &error_);
}

bool World::MakeTwoUplinks() {
  const std::string C = client_ns(), E = exit_ns();
  std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", C},
      {"ip", "netns", "add", E},
      {"ip", "-n", C, "link", "set", "lo", "up"},
      {"ip", "-n", E, "link", "set", "lo", "up"},
      {"ip", "-n", E, "addr", "add", std::string(kExitUnderlay) + "/32", "dev", "lo"},
      {"ip", "-n", E, "addr", "add", std::string(kInternet) + "/32", "dev", "lo"},
      {"ip", "-n", E, "addr", "add", std::string(kExitUnderlay6) + "/128", "dev", "lo", "nodad"},
      {"ip", "-n", E, "addr", "add", std::string(kInternet6) + "/128", "dev", "lo", "nodad"},
  };
  for (int i = 0; i < 2; ++i) {
    const Uplink& u = kUplinks[i];
    const std::string R = router_ns(i), L = uplink_link(i), n = std::to_string(i + 1);
    const std::string RC = id_ + n, RE = id_ + std::to_string(i + 3),
                      ER = id_ + std::to_string(i + 5);
    const std::string core = "198.18.10" + n, core6 = "2001:2:0:10" + n + "::";
    steps.insert(
        steps.end(),
        {
            {"ip", "netns", "add", R},
            {"ip", "-n", R, "link", "set", "lo", "up"},
            {"ip", "link", "add", L, "netns", C, "type", "veth", "peer", "name", RC, "netns", R},
            {"ip", "link", "add", RE, "netns", R, "type", "veth", "peer", "name", ER, "netns", E},
            {"ip", "-n", C, "addr", "add", std::string(u.client) + "/24", "dev", L},
            {"ip", "-n", R, "addr", "add", std::string(u.router) + "/24", "dev", RC},
            {"ip", "-n", C, "addr", "add", std::string(u.client6) + "/64", "dev", L, "nodad"},
            {"ip", "-n", R, "addr", "add", std::string(u.router6) + "/64", "dev", RC, "nodad"},
            {"ip", "-n", R, "addr", "add", core + ".1/24", "dev", RE},
            {"ip", "-n", E, "addr", "add", core + ".2/24", "dev", ER},
            {"ip", "-n", R, "addr", "add", core6 + "1/64", "dev", RE, "nodad"},
            {"ip", "-n", E, "addr", "add", core6 + "2/64", "dev", ER, "nodad"},
            {"ip", "-n", C, "link", "set", L, "up"},
            {"ip", "-n", R, "link", "set", RC, "up"},
            {"ip", "-n", R, "link", "set", RE, "up"},
            {"ip", "-n", E, "link", "set", ER, "up"},
            {"ip", "-n", R, "route", "add", "default", "via", core + ".2"},
            {"ip", "-n", R, "-6", "route", "add", "default", "via", core6 + "2"},
            {"ip", "-n", E, "route", "add", "198.18." + n + ".0/24", "via", core + ".1"},
            {"ip", "-n", E, "-6", "route", "add", "2001:2:0:1" + n + "::/64", "via", core6 + "1"},
        });
  }
  // The client starts out routed through uplink 0.
  steps.insert(steps.end(),
               {
                   {"ip", "-n", C, "route", "add", "default", "via", kUplinks[0].router},
                   {"ip", "-n", C, "-6", "route", "add", "default", "via", kUplinks[0].router6},
               });
  if (!RunSteps(steps, &error_)) return false;
  for (int i = 0; i < 2; ++i) {
    bool forwarding = false;
    // Routers must forward, or nothing from the client gets past them.
    In(router_ns(i), [&] {
      // This namespace's own settings.
      forwarding =
          bool(std::ofstream("/proc/sys/net/ipv4/ip_forward") << "1" << std::flush) &&
          bool(std::ofstream("/proc/sys/net/ipv6/conf/all/forwarding") << "1" << std::flush);
    });
    if (!forwarding) {
      error_ = "could not turn on forwarding in " + router_ns(i);
      return false;
    }
  }
  // The leak counters: everything from the client but WireGuard to the exit's port, whether
  // the router forwards it or takes it itself (neighbour discovery aside).
  for (int i = 0; i < 2; ++i) {
    // The router's end of the client veth, named id_ + n in the loop above.
    const std::string from = id_ + std::to_string(i + 1);
    // Doubled braces are fmt's escapes. The chain's policy is accept, so the rules only count and
    // drop nothing; priority -300 counts before connection tracking.
    const std::string rules = fmt::format(
        "table inet nvleak {{\n"
        "  counter leaked {{ }}\n"
        "  chain pre {{\n"
        "    type filter hook prerouting priority -300; policy accept;\n"
        "    iifname != \"{0}\" accept\n"
        "    ip daddr {1} udp dport {2} accept\n"
        "    ip6 daddr {3} udp dport {2} accept\n"
        "    icmpv6 type {{ nd-router-solicit, nd-neighbor-solicit, nd-neighbor-advert }} accept\n"
        "    counter name \"leaked\"\n"
        "  }}\n"
        "}}\n",
        from, kExitUnderlay, kExitPort, kExitUnderlay6);
    const std::string path = dir_ + "/leak" + std::to_string(i) + ".nft";
    std::ofstream(path) << rules;
    std::string out;
    // nft runs inside the router namespace through ip netns exec, loading the file just written.
    if (Run({"ip", "netns", "exec", router_ns(i), "nft", "-f", path}, &out) != 0) {
      error_ = "could not install the leak counter: " + out;
      return false;
    }
  }
  return true;
}

bool World::Ip(const std::string& ns, std::vector<std::string> args, std::string* output) {
  args.insert(args.begin(), {"ip", "-n", ns});
  return Run(args, output) == 0;
}

// Reads the number after "packets " in nft's listing; -1 when nft fails or prints no count.
int64_t World::LeakedPackets(int i) {
  std::string out;
  if (Run({"ip", "netns", "exec", router_ns(i), "nft", "list", "counter", "inet", "nvleak",
           "leaked"},
          &out) != 0)
    return -1;
  const size_t at = out.find("packets ");
  return at == std::string::npos ? -1 : std::atoll(out.c_str() + at + std::strlen("packets "));
}

// False at the first router whose counter could not be reset.
bool World::ResetLeakCounters() {
  for (int i = 0; i < 2; ++i)
    if (Run({"ip", "netns", "exec", router_ns(i), "nft", "reset", "counter", "inet", "nvleak",
             "leaked"}) != 0)
      return false;
  return true;
}

World::World(bool two_uplinks) : two_uplinks_(two_uplinks) {
  InstallCleanupHooks();
  {
    std::lock_guard lock(g_mu);
    g_worlds.insert(this);
  }
  // Example: random bytes 3a, 07, 2c give "nv3a07c"; the id is kept short because link names are
  // built from it plus a suffix.
  auto r = RandomKey();
  char idbuf[16];
  std::snprintf(idbuf, sizeof idbuf, "nv%02x%02x%x", r[0], r[1], r[2] & 0xf);
  id_ = idbuf;
  char tmpl[] = "/tmp/nv-netns-XXXXXX";
  // Without a directory the world has no place for logs or rule files, so construction stops here
  // with error_ set.
  if (!::mkdtemp(tmpl)) {
    error_ = "mkdtemp";
    return;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // unprivileged callers must reach the socket inside

  // A failed step leaves its own message in error_; whatever namespaces were already made are
  // removed later by Cleanup.
  if (!(two_uplinks ? MakeTwoUplinks() : MakeDirect())) return;
  const std::string C = client_ns(), E = exit_ns();
  {
    std::error_code ec;
    // /etc/netns/<name> is where ip netns exec looks for a namespace's files; Spawn also
    // bind-mounts the client's resolver file for its children.
    std::filesystem::create_directories("/etc/netns/" + C, ec);
    std::ofstream f(client_resolv_conf());
    f << kIspResolvConf;
    if (!f.flush()) {
      error_ = "could not write " + client_resolv_conf();
      return;
    }
  }

  exit_keys_ = NewKeyPair();
  // WG_PROCESS_FOREGROUND keeps wireguard-go as the spawned process, so the returned Child owns
  // the exit for its whole life.
  exit_wg_ = Spawn(E, {"wireguard-go", "-f", exit_link()}, dir_ + "/exit-wg.log",
                   {{"WG_PROCESS_FOREGROUND", "1"}, {"LOG_LEVEL", "error"}});
  auto deadline = Clock::now() + std::chrono::seconds(5);
  // Waits for the UAPI socket to answer a get with errno=0; gives up after 5 s or as soon as the
  // process has ended.
  while (ExitUapi("get=1\n\n").find("errno=0") == std::string::npos) {
    if (Clock::now() > deadline || !exit_wg_.Running()) {
      error_ = "the exit's wireguard-go did not start";
      return;
    }
    ::usleep(5000);
  }
  // The UAPI takes keys in hex, not base64.
  std::string set = "set=1\nprivate_key=" + exit_keys_.PrivHex() +
                    "\nlisten_port=" + std::to_string(kExitPort) + "\n\n";
  if (ExitUapi(set).find("errno=0") == std::string::npos) {
    error_ = "could not configure the exit";
    return;
  }
  for (const auto& s : std::vector<std::vector<std::string>>{
           {"ip", "-n", E, "addr", "add", std::string(kExitTunnel) + "/16", "dev", exit_link()},
           {"ip", "-n", E, "link", "set", exit_link(), "up"}}) {
    if (Run(s) != 0) {
      error_ = "could not set up the exit's tunnel link";
      return;
    }
  }

  // The socket stays in the exit namespace after In's thread ends, so the echo thread below can
  // use it from here.
  In(E, [&] {
    echo_fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kEchoPort);
    if (::bind(echo_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(echo_fd_);
      echo_fd_ = -1;
    }
  });
  if (echo_fd_ < 0) {
    error_ = "echo bind failed";
    return;
  }
  // Answers each datagram with the sender's IPv4 address as text and logs that address with the
  // payload. Polling every 50 ms lets stop_ end the thread quickly.
  echo_ = std::thread([this] {
    char buf[2048];
    while (!stop_) {
      pollfd p{echo_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(echo_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      char ip[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
      {
        std::lock_guard lock(log_mu_);
        echo_log_.push_back({ip, std::string(buf, size_t(n))});
      }
      ::sendto(echo_fd_, ip, std::strlen(ip), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
  // Last step, so there is nothing to skip after a failure here.
  if (!StartResponders()) error_ = "the DNS responders or the IPv6 listener did not start";
}

namespace {

// A DNS answer to `q`: for A queries one address (or NXDOMAIN), for anything else no records.
std::string DnsAnswer(const std::string& q, bool nxdomain, std::string* name) {
  // 17 bytes is the 12-byte header plus the shortest question. Labels are joined with dots into
  // *name, which the caller passes empty. A length over 63, such as a compression pointer, or a
  // label running past the end gives "".
  if (q.size() < 17) return "";
  size_t at = 12;
  while (at < q.size() && q[at] != 0) {
    size_t len = uint8_t(q[at]);
    if (len > 63 || at + 1 + len >= q.size()) return "";
    if (!name->empty()) *name += '.';
    name->append(q, at + 1, len);
    at += 1 + len;
  }
  // Needs the terminating zero byte plus the four bytes of type and class.
  if (at + 5 > q.size()) return "";
  const int qtype = (uint8_t(q[at + 1]) << 8) | uint8_t(q[at + 2]);
  // Header and question copied as asked; only the flags and counts are rewritten below.
  std::string r = q.substr(0, at + 5);
  r[2] = char(0x81);
  r[3] = char(nxdomain ? 0x83 : 0x80);
  r[4] = 0, r[5] = 1;  // one question
  r[6] = 0, r[7] = 0;  // answers, set below
  r[8] = r[9] = r[10] = r[11] = 0;
  // Only type 1 (A) gets a record; AAAA and every other type get an answer with no records.
  if (!nxdomain && qtype == 1) {
    r[7] = 1;
    r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04", 12);
    r += std::string("\xc6\x13\x00\x35", 4);  // 198.19.0.53
  }
  return r;
}

}  // namespace

// The tunnel resolver listens on the exit's tunnel address and is tied to the tunnel link; the ISP
// resolver listens on the underlay address. The IPv6 listener only accepts, so its log shows which
// source address reached kInternet6.
bool World::StartResponders() {
  auto udp = [](const char* ip, const std::string& device) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (!device.empty())
      ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(), socklen_t(device.size()));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  };
  In(exit_ns(), [&] {
    // The tunnel's DNS answers only what arrives through the tunnel link.
    tunnel_dns_fd_ = udp(kExitTunnel, exit_link());
    isp_dns_fd_ = udp(kExitUnderlay, "");
    v6_fd_ = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(v6_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(443);
    ::inet_pton(AF_INET6, kInternet6, &a.sin6_addr);
    if (::bind(v6_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(v6_fd_, 16) != 0) {
      ::close(v6_fd_);
      v6_fd_ = -1;
    }
  });
  // Any failed socket leaves its fd at -1; Cleanup closes the ones that did open.
  if (tunnel_dns_fd_ < 0 || isp_dns_fd_ < 0 || v6_fd_ < 0) return false;
  // p[0] and p[1] are the two resolvers and p[2] is the IPv6 listener; each event is logged with
  // the sender's address.
  responders_ = std::thread([this] {
    char buf[1500];
    while (!stop_) {
      pollfd p[3] = {{tunnel_dns_fd_, POLLIN, 0}, {isp_dns_fd_, POLLIN, 0}, {v6_fd_, POLLIN, 0}};
      if (::poll(p, 3, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n =
            ::recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
        std::string name;
        // The tunnel's DNS filters the canary; the ISP's answers everything.
        const bool tunnel = i == 0;
        std::string answer = DnsAnswer(std::string(buf, size_t(n)), false, &name);
        // A match anywhere in the name counts, so any name containing "canary" gets NXDOMAIN, but
        // only from the tunnel's resolver.
        if (tunnel && name.find("canary") != std::string::npos) {
          name.clear();
          answer = DnsAnswer(std::string(buf, size_t(n)), true, &name);
        }
        {
          std::lock_guard lock(log_mu_);
          (tunnel ? tunnel_dns_log_ : isp_dns_log_).push_back({ip, name});
        }
        // A query DnsAnswer could not parse is still logged, with whatever name it had read, but
        // gets no reply.
        if (!answer.empty())
          ::sendto(p[i].fd, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                   len);
      }
      if (p[2].revents) {
        sockaddr_in6 from{};
        socklen_t len = sizeof from;
        int c = ::accept4(v6_fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
        if (c >= 0) {
          char ip[INET6_ADDRSTRLEN] = {};
          ::inet_ntop(AF_INET6, &from.sin6_addr, ip, sizeof ip);
          std::lock_guard lock(log_mu_);
          v6_log_.push_back({ip, ""});
          ::close(c);
        }
      }
    }
  });
  return true;
}

// Returns a copy taken under the lock, so callers can read while the threads keep appending.
std::vector<World::Seen> World::Log(Listener which) {
  std::lock_guard lock(log_mu_);
  switch (which) {
    case Listener::kEcho:
      return echo_log_;
    case Listener::kTunnelDns:
      return tunnel_dns_log_;
    case Listener::kIspDns:
      return isp_dns_log_;
    case Listener::kIPv6:
      return v6_log_;
  }
  return {};
}

void World::ClearLogs() {
  std::lock_guard lock(log_mu_);
  echo_log_.clear();
  tunnel_dns_log_.clear();
  isp_dns_log_.clear();
  v6_log_.clear();
}

World::~World() {
  {
    std::lock_guard lock(g_mu);
    // Leaving the registry first keeps CleanupAll from reaching a world that is being destroyed.
    g_worlds.erase(this);
  }
  Cleanup();
}

void World::Cleanup() {
  // The first caller wins; any later call returns at once.
  if (cleaned_.exchange(true)) return;
  // Threads are stopped and joined before their sockets are closed, since they poll those fds.
  stop_ = true;
  if (echo_.joinable()) echo_.join();
  if (responders_.joinable()) responders_.join();
  for (int* fd : {&echo_fd_, &tunnel_dns_fd_, &isp_dns_fd_, &v6_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
  exit_wg_.Kill(SIGTERM);
  // Deleting a namespace also removes the veth ends inside it.
  if (!id_.empty()) {
    Run({"ip", "netns", "del", client_ns()});
    Run({"ip", "netns", "del", exit_ns()});
    Run({"ip", "netns", "del", routed_ns()});  // fails harmlessly when never made
    if (two_uplinks_)
      for (int i = 0; i < 2; ++i) Run({"ip", "netns", "del", router_ns(i)});
    std::error_code ec;
    std::filesystem::remove_all("/etc/netns/" + client_ns(), ec);
    wgdevice::RemoveStaleSocket(exit_link());
    wgdevice::RemoveStaleSocket(client_link());
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

// The tunnel service gets the setpriv prefix built from its unit file. With no capabilities found,
// the prefix is a shell that exits 125, so the test sees a failed start. Variables in `env`
// replace inherited ones of the same name. The child is put in its own process group before exec;
// a namespace it cannot enter ends it with 126.
Child World::Spawn(const std::string& ns, const std::vector<std::string>& argv_in,
                   const std::string& log, std::map<std::string, std::string> env) {
  std::vector<std::string> argv = argv_in;
  // The tunnel service runs with exactly the privileges its systemd unit leaves it.
  if (!argv.empty() && std::filesystem::path(argv[0]).filename() == "norvessa-tunneld") {
    auto privileges = ServicePrivileges();
    if (privileges.empty())
      privileges = {"sh", "-c", "echo 'netns: no capabilities in the unit file' >&2; exit 125",
                    "--"};
    argv.insert(argv.begin(), privileges.begin(), privileges.end());
    // No test asks the vendor's host about captive portals: only those that name a stand-in.
    if (std::find(argv.begin(), argv.end(), "--portal-check") == argv.end())
      argv.insert(argv.end(), {"--portal-check", ""});
  }
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    if (!env.count(kv.substr(0, kv.find('=')))) envs.push_back(kv);
  }
  for (auto& [k, v] : env) envs.push_back(k + "=" + v);
  const std::string nspath = "/run/netns/" + ns;
  const std::string resolv = ns == client_ns() ? client_resolv_conf() : "";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(nspath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) ::_exit(126);
    if (!resolv.empty()) {
      // As `ip netns exec` does: the namespace's resolver file over /etc/resolv.conf, in a
      // mount namespace of the child's own that passes nothing back to the machine's.
      if (::unshare(CLONE_NEWNS) == 0 &&
          ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) == 0)
        (void)::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr);
    }
    if (!log.empty()) {
      int lf = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (lf >= 0) {
        ::dup2(lf, 1);
        ::dup2(lf, 2);
      }
    }
    // Callers such as netns_demo block SIGINT and SIGTERM, and both the mask and these handlers
    // would pass on to the new program, so they are reset first.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGINT, SIGTERM, SIGABRT, SIGSEGV}) ::signal(sig, SIG_DFL);
    auto a = Argv(argv);
    auto e = Argv(envs);
    ::execvpe(a[0], a.data(), e.data());
    ::_exit(127);
  }
  // A failed fork gives Child(-1), whose Kill and Wait do nothing.
  if (pid > 0) ::setpgid(pid, pid);
  return Child(pid);
}

// setns runs on a fresh thread, so the caller's thread never changes namespace; fn runs to
// completion before In returns. If the namespace cannot be entered, fn is silently skipped, and
// callers notice through values it would have set, such as an fd left at -1.
void World::In(const std::string& ns, const std::function<void()>& fn) {
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    bool ok = ::setns(fd, CLONE_NEWNET) == 0;
    ::close(fd);
    if (ok) fn();
  });
  t.join();
}

// An empty reply on failure means the callers' search for errno=0 fails.
std::string World::ExitUapi(const std::string& request) {
  auto r = wgdevice::Exchange(exit_link(), request, std::chrono::milliseconds(2000));
  return r ? *r : "";
}

bool World::SetExitPeer(const std::string& client_pub_hex, const std::string& allowed,
                        const std::string& psk_hex) {
  // replace_peers drops any earlier peer, so the exit has exactly this one client afterwards.
  std::string req = "set=1\nreplace_peers=true\npublic_key=" + client_pub_hex + "\n";
  if (!psk_hex.empty()) req += "preshared_key=" + psk_hex + "\n";
  req += "replace_allowed_ips=true\nallowed_ip=" + allowed + "\n\n";
  return ExitUapi(req).find("errno=0") != std::string::npos;
}

bool World::RemoveExitPeers() {
  return ExitUapi("set=1\nreplace_peers=true\n\n").find("errno=0") != std::string::npos;
}

bool World::AddRoutedNamespace() {
  const std::string C = client_ns(), E = exit_ns(), R = routed_ns(), P = id_ + "p", Q = id_ + "q";
  const std::vector<std::vector<std::string>> steps = {
      {"ip", "netns", "add", R},
      {"ip", "link", "add", P, "netns", C, "type", "veth", "peer", "name", Q, "netns", R},
      {"ip", "-n", C, "addr", "add", "198.18.3.1/24", "dev", P},
      {"ip", "-n", R, "addr", "add", std::string(kRouted) + "/24", "dev", Q},
      {"ip", "-n", C, "link", "set", P, "up"},
      {"ip", "-n", R, "link", "set", Q, "up"},
      {"ip", "-n", R, "link", "set", "lo", "up"},
      {"ip", "-n", R, "route", "add", "default", "via", "198.18.3.1"},
      {"ip", "-n", E, "route", "add", "198.18.3.0/24", "dev", exit_link()},
  };
  for (const auto& s : steps)
    if (Run(s) != 0) return false;
  bool forwarding = false;
  In(C, [&] {
    std::ofstream f("/proc/sys/net/ipv4/ip_forward");  // this namespace's own setting
    forwarding = bool(f << "1" << std::flush);
  });
  return forwarding;
}

std::string World::Echo(std::chrono::milliseconds timeout) {
  return EchoFrom(client_ns(), timeout);
}

std::string World::EchoFrom(const std::string& ns, std::chrono::milliseconds timeout) {
  int fd = -1;
  // Only the socket is made inside the namespace; it keeps that namespace when used from this
  // thread.
  In(ns, [&] { fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
  if (fd < 0) return "";
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kEchoPort);
  ::inet_pton(AF_INET, kInternet, &to.sin_addr);
  std::string seen;
  // One datagram, one wait: the reply is the address the exit saw as the sender, or "" when
  // nothing came back in time.
  if (::sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) > 0) {
      char buf[64];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n > 0) seen.assign(buf, size_t(n));
    }
  }
  ::close(fd);
  return seen;
}

// Repeats 300 ms attempts until one gets a reply; the last attempt may finish up to 300 ms after
// the deadline.
std::string World::EchoRetry(std::chrono::milliseconds total) {
  auto deadline = Clock::now() + total;
  for (;;) {
    std::string s = Echo(std::chrono::milliseconds(300));
    if (!s.empty() || Clock::now() > deadline) return s;
  }
}

bool World::ClientLinkExists(const std::string& name) {
  return Run({"ip", "-n", client_ns(), "link", "show", "dev", name}) == 0;
}

// IPv4 rules then IPv6 rules; a failed command adds nothing.
std::string World::ClientRules() {
  std::string out, out6;
  Run({"ip", "-n", client_ns(), "-4", "rule"}, &out);
  Run({"ip", "-n", client_ns(), "-6", "rule"}, &out6);
  return out + out6;
}

std::string World::ClientTable(uint32_t table, int family) {
  std::string out;
  Run({"ip", "-n", client_ns(), family == 6 ? "-6" : "-4", "route", "show", "table",
       std::to_string(table)},
      &out);
  // A table that never held a route does not exist at all: as empty as it gets.
  if (out.find("FIB table does not exist") != std::string::npos) return "";
  return out;
}

// extra_peer is appended as is, so the caller supplies a whole section, newlines included.
std::string World::ClientConf(const KeyPair& client, const std::string& allowed,
                              const std::string& extra_peer) const {
  return "[Interface]\nPrivateKey = " + client.PrivB64() + "\nAddress = " + kClientTunnel +
         "/32\nDNS = " + kExitTunnel + "\n\n[Peer]\nPublicKey = " + exit_keys_.PubB64() +
         "\nAllowedIPs = " + allowed + "\nEndpoint = " + kExitUnderlay + ":" +
         std::to_string(kExitPort) + "\n" + extra_peer;
}

}  // namespace norvessa::netns
