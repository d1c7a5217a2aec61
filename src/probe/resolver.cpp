#include "probe/resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <thread>
#include <utility>

namespace norvessa::probe {
namespace {

// Lookups mostly hit a local cache or /etc/hosts; a few threads per probe keep one slow name
// from stalling the others without a thread per server.
constexpr int kResolverThreads = 8;

bool lookup(const std::string& host, uint16_t port, int flags, std::vector<Address>& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  std::string service = std::to_string(port);
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return false;
  for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Address a;
    std::memcpy(&a.addr, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    out.push_back(a);
  }
  freeaddrinfo(res);
  return !out.empty();
}

}  // namespace

bool numericAddresses(const std::string& host, uint16_t port, std::vector<Address>& out) {
  // The common literals without the cost of getaddrinfo; it still handles the rest (zones).
  Address a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.addr);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    a.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    a.len = sizeof *v6;
  } else {
    return lookup(host, port, AI_NUMERICHOST, out);
  }
  out.push_back(a);
  return true;
}

Inbox::Inbox() : efd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Inbox::~Inbox() {
  if (efd_ >= 0) ::close(efd_);
}

std::vector<Inbox::Answer> Inbox::Take() {
  uint64_t n;
  (void)!::read(efd_, &n, sizeof n);
  std::lock_guard lock(mu_);
  return std::exchange(answers_, {});
}

void Inbox::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  answers_.clear();
  jobs_.clear();
}

void Inbox::Resolve(size_t index, std::string host, uint16_t port) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    jobs_.push_back(Job{index, std::move(host), port});
    if (threads_ >= kResolverThreads) return;
    ++threads_;
  }
  try {
    std::thread([self = shared_from_this()] { self->work(); }).detach();
  } catch (const std::system_error&) {
    // Out of threads: the names go unresolved unless a thread of this inbox is still running.
    std::lock_guard lock(mu_);
    if (--threads_ > 0) return;
    for (auto& job : jobs_) deliver(Answer{job.index, {}});
    jobs_.clear();
  }
}

void Inbox::work() {
  std::unique_lock lock(mu_);
  while (!closed_ && !jobs_.empty()) {
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    Answer answer{job.index, {}};
    lookup(job.host, job.port, 0, answer.addrs);
    lock.lock();
    deliver(std::move(answer));
  }
  --threads_;
}

void Inbox::deliver(Answer a) {
  if (closed_) return;
  answers_.push_back(std::move(a));
  uint64_t one = 1;
  (void)!::write(efd_, &one, sizeof one);
}

void resolveAsync(const std::shared_ptr<Inbox>& inbox, size_t index, std::string host,
                  uint16_t port) {
  inbox->Resolve(index, std::move(host), port);
}

}  // namespace norvessa::probe
