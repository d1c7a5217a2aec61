// netns_demo: a real tunnel to try by hand. Makes the test world (client and exit namespaces,
// a real wireguard-go exit, the account stand-in in real-exit mode, norvessa-tunneld) and runs
// the real program in the client namespace, on this machine's display when DISPLAY is set
// (else on an Xvfb of its own). Its dev bridge is relayed to 127.0.0.1 of this machine so a
// browser here can open it. The exit answers the latency probe on its underlay address, as the
// loopback demo's exits do, so the picker shows it reachable and Quick Connect finds it.
// Ctrl-C removes everything.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "appstack.h"
#include "world.h"

namespace {

using norvessa::netns::AppStack;
using norvessa::netns::World;

std::atomic<bool> g_stop{false};
constexpr uint16_t kProbePort = 443;

int Listen(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The exit's side of the latency probe: a TCP listener on the address every exit's endpoint
// names, on the port the program probes (443 by default), in the exit namespace. Connections
// are accepted and closed at once, so a long demo never fills the backlog.
class ProbeAnswerer {
 public:
  explicit ProbeAnswerer(World& w) {
    w.In(w.exit_ns(), [&] {
      fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      int one = 1;
      ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(kProbePort);
      ::inet_pton(AF_INET, World::kExitUnderlay, &a.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 128) != 0) {
        ::close(fd_);
        fd_ = -1;
      }
    });
    if (fd_ >= 0) thread_ = std::thread([this] { Run(); });
  }
  ~ProbeAnswerer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

 private:
  void Run() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) continue;
      for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
    }
  }
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Pump(int a, int b) {
  char buf[16384];
  for (;;) {
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    if (::poll(p, 2, 500) < 0 || g_stop) break;
    for (int i = 0; i < 2; ++i) {
      if (!p[i].revents) continue;
      ssize_t n = ::recv(p[i].fd, buf, sizeof buf, 0);
      if (n <= 0 || ::send(p[1 - i].fd, buf, size_t(n), MSG_NOSIGNAL) != n) goto done;
    }
  }
done:
  ::close(a);
  ::close(b);
}

}  // namespace

int main() {
  if (std::string why = norvessa::netns::Missing(); !why.empty()) {
    std::fprintf(stderr, "netns_demo: %s\n", why.c_str());
    return 1;
  }
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  World w;
  if (!w.ok()) {
    std::fprintf(stderr, "netns_demo: %s\n", w.error().c_str());
    return 1;
  }
  ProbeAnswerer probes(w);
  if (!probes.ok()) {
    std::fprintf(stderr, "netns_demo: cannot answer the latency probe on %s:%d\n",
                 World::kExitUnderlay, kProbePort);
    return 1;
  }
  const char* display = std::getenv("DISPLAY");
  AppStack stack(w, display ? display : "");
  if (!stack.ok()) {
    std::fprintf(stderr, "netns_demo: %s\n", stack.error().c_str());
    return 1;
  }
  // The same port on this machine's loopback, so the bridge's Host check holds.
  int lfd = Listen(AppStack::kBridgePort);
  if (lfd < 0) {
    std::fprintf(stderr, "netns_demo: port %d is taken here\n", AppStack::kBridgePort);
    return 1;
  }
  std::thread relay([&] {
    while (!g_stop) {
      pollfd p{lfd, POLLIN, 0};
      if (::poll(&p, 1, 300) <= 0) continue;
      int in = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (in < 0) continue;
      int out = -1;
      w.In(w.client_ns(), [&] {
        out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(AppStack::kBridgePort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          ::close(out);
          out = -1;
        }
      });
      if (out < 0) {
        ::close(in);
        continue;
      }
      std::thread(Pump, in, out).detach();
    }
  });
  std::printf(
      "netns_demo: client namespace %s, exit namespace %s\n"
      "  open http://127.0.0.1:%d/#token=%s\n"
      "  sign in as demo@norvessa.test / norvessa-demo and connect; the tunnel is real.\n"
      "  logs in %s; Ctrl-C ends everything\n",
      w.client_ns().c_str(), w.exit_ns().c_str(), AppStack::kBridgePort, stack.token().c_str(),
      w.dir().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&sigs, &sig);
  g_stop = true;
  relay.join();
  ::close(lfd);
  return 0;
}
