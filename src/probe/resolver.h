// Host-name lookups for one probe, off its event loop. Each probe hands its names to an Inbox of
// its own, which starts a thread for every name at once: a server's time and limit start with
// its lookup, so no lookup may wait behind another. The threads run the system resolver,
// deliver into the inbox and raise its wake, and end when the inbox has no more names for them
// (only when no thread can be started do names wait for a running one). No threads are shared
// between probes, so a probe never waits behind another probe's lookups, and lookups that hang
// (a broken name server) hold up only their own probe. Once the probe is over (Close), names still
// queued are dropped; a lookup already in getaddrinfo finishes on its thread, which then ends.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "probe/net.h"

namespace norvessa::probe {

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

  // Raised while answers wait to be taken.
  const net::Wake& wake() const { return wake_; }
  // Takes every answer delivered so far and clears the wake.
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

  net::Wake wake_;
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
