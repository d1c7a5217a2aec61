// Host-name lookups for the probe, off its event loop. A fixed pool of threads shared by every
// probe runs getaddrinfo; each probe hands in its own Inbox, which the threads fill and signal
// through an eventfd. A lookup whose probe has already finished is skipped.
#pragma once

#include <sys/socket.h>

#include <cstdint>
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

class Inbox {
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
  // After Close, lookups still queued for this inbox are not run.
  void Close();

  bool closed();
  void Deliver(Answer a);

 private:
  int efd_ = -1;
  std::mutex mu_;
  bool closed_ = false;
  std::vector<Answer> answers_;
};

// Queues a lookup of host:port; the answer for `index` arrives in `inbox`.
void resolveAsync(std::shared_ptr<Inbox> inbox, size_t index, std::string host, uint16_t port);

}  // namespace norvessa::probe
