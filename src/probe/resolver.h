// Host-name lookups for one probe, off its event loop. Each probe hands its names to an Inbox of
// its own, which starts at most kResolverThreads threads for them as they are needed; the
// threads run getaddrinfo, deliver into the inbox and signal its eventfd, and end when the
// inbox has no more names for them. No threads are shared between probes, so a probe never
// waits behind another probe's lookups, and lookups that hang (a broken name server) hold up
// only their own probe. Once the probe is over (Close), names still queued are dropped; a
// lookup already in getaddrinfo finishes on its thread, which then ends.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace norvessa::probe {

struct Address {
  sockaddr_storage addr{};
  socklen_t len = 0;
};

// Fills `out` with the address of a numeric host (an IPv4 or IPv6 literal) and `port`; false
// when `host` is not a literal. Never blocks.
bool numericAddresses(const std::string& host, uint16_t port, std::vector<Address>& out);

class Inbox : public std::enable_shared_from_this<Inbox> {
 public:
  struct Answer {
    size_t index;
    std::vector<Address> addrs;  // empty: the name did not resolve
  };

  Inbox();
  ~Inbox();
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  int fd() const { return efd_; }
  // Takes every answer delivered so far and clears the eventfd.
  std::vector<Answer> Take();
  // After Close, lookups still queued are not run and nothing more is delivered.
  void Close();

  // Queues a lookup of host:port; the answer for `index` arrives through Take(). The inbox
  // must be owned by a shared_ptr: its threads keep it alive until they end.
  void Resolve(size_t index, std::string host, uint16_t port);

 private:
  struct Job {
    size_t index;
    std::string host;
    uint16_t port;
  };

  void work();
  void deliver(Answer a);  // with mu_ held

  int efd_ = -1;
  std::mutex mu_;  // guards everything below
  bool closed_ = false;
  std::vector<Answer> answers_;
  std::deque<Job> jobs_;
  int threads_ = 0;
};

// Queues a lookup of host:port; the answer for `index` arrives in `inbox`.
void resolveAsync(const std::shared_ptr<Inbox>& inbox, size_t index, std::string host,
                  uint16_t port);

}  // namespace norvessa::probe
