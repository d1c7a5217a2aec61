// Listeners that answer the client's latency probe for the seeded exits: one TCP listener per
// exit on its endpoint's loopback address and the probe port. Each connection is accepted and
// closed at once, so a long demo never fills a backlog and turns an exit "unreachable".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "account.h"

namespace norvessa::devstack::account {
namespace {

// The address literal of "host:port", "[v6]:port" or a bare host; empty when it is a name.
std::string LoopbackHost(const std::string& endpoint) {
  std::string host = endpoint;
  if (host.starts_with('[')) {
    host = host.substr(1, host.find(']') == std::string::npos ? 0 : host.find(']') - 1);
  } else if (std::count(host.begin(), host.end(), ':') == 1) {
    host = host.substr(0, host.find(':'));
  }
  in_addr v4{};
  in6_addr v6{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return host;
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return host;
  return "";
}

// A listening socket on host:port (port 0 picks one); -1 with errno set on failure.
int Listen(const std::string& host, int port, int& bound_port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
  if (family == AF_INET) {
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    len = sizeof a;
  }
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  bound_port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(ss).sin_port
                                       : reinterpret_cast<sockaddr_in6&>(ss).sin6_port);
  return fd;
}

}  // namespace

ProbeListeners::~ProbeListeners() {
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
  }
  if (thread_.joinable()) thread_.join();
  for (int fd : fds_) ::close(fd);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Result<std::unique_ptr<ProbeListeners>> ProbeListeners::Start(const Seed& seed, int port) {
  std::vector<std::string> hosts;
  for (const auto& s : seed.Servers) {
    bool silent =
        std::find(seed.Unreachable.begin(), seed.Unreachable.end(), s.ID) != seed.Unreachable.end();
    std::string host = LoopbackHost(s.Endpoint);
    if (!silent && !host.empty() && std::find(hosts.begin(), hosts.end(), host) == hosts.end())
      hosts.push_back(host);
  }
  // With port 0 the first listener picks the port and the others follow it; a later address
  // that has the picked port taken starts the round again with a new one.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto p = std::unique_ptr<ProbeListeners>(new ProbeListeners());
    int want = port;
    bool ok = true;
    std::string failed;
    for (const auto& host : hosts) {
      int bound = 0;
      int fd = Listen(host, want, bound);
      if (fd < 0) {
        ok = false;
        failed = host + ": " + std::strerror(errno);
        break;
      }
      p->fds_.push_back(fd);
      want = bound;
    }
    if (!ok && port == 0) continue;
    if (!ok) return Fail("probe listener on " + failed);
    p->port_ = hosts.empty() ? port : want;
    p->wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (p->wake_fd_ < 0)
      return Fail(std::string("probe listeners: eventfd: ") + std::strerror(errno));
    p->thread_ = std::thread([raw = p.get()] { raw->Run(); });
    return p;
  }
  return Fail("probe listeners: no port free on every exit address");
}

void ProbeListeners::Run() {
  std::vector<pollfd> polls;
  for (int fd : fds_) polls.push_back({fd, POLLIN, 0});
  polls.push_back({wake_fd_, POLLIN, 0});
  for (;;) {
    if (::poll(polls.data(), polls.size(), -1) < 0 && errno != EINTR) return;
    if (polls.back().revents != 0) return;
    for (size_t i = 0; i + 1 < polls.size(); ++i) {
      if (polls[i].revents == 0) continue;
      for (int c; (c = ::accept4(polls[i].fd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(c);
    }
  }
}

}  // namespace norvessa::devstack::account
