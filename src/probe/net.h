// The platform side of the probe: socket addresses, non-blocking connects, a wake-up signal
// for the event loop and the loop's wait itself. net_posix.cpp (epoll, eventfd) and
// net_windows.cpp (winsock select, loopback datagrams) implement it; CMake picks one.
// Private to probe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"

struct sockaddr;

namespace norvessa::probe {

// A socket address of either family, as the system's connect takes it.
struct Address {
  alignas(8) unsigned char storage[128] = {};  // the size of sockaddr_storage on every platform
  uint32_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(storage); }
};

namespace net {

// A socket or other waitable descriptor; kNone when there is none.
using Handle = intptr_t;
inline constexpr Handle kNone = -1;

// Fills `out` with the address of a numeric host and `port`; false when `host` is not a literal.
bool numericAddresses(const std::string& host, uint16_t port, std::vector<Address>& out);
// Resolves host:port with the system resolver (blocking); false when no address came back.
bool lookup(const std::string& host, uint16_t port, std::vector<Address>& out);

// How many sockets one probe may have open at once.
long socketBudget();

enum class Start { kConnected, kPending, kFailed, kOutOfSockets };
// Opens a non-blocking TCP socket in `out` and starts connecting it to `a`. On kFailed and
// kOutOfSockets `out` is kNone and nothing is left open.
Start startConnect(const Address& a, Handle& out);
// Whether a pending connect that the loop reported ready has succeeded.
bool connected(Handle s);

// A signal raised from any thread that wakes the loop watching it until cleared.
class Wake {
 public:
  Wake();
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  Handle handle() const { return h_; }
  void Raise();
  void Clear();

 private:
  Handle h_ = kNone;
};

// The wait of one probe's event loop: on a context, a Wake and the pending connects.
class Loop {
 public:
  static constexpr uint64_t kCtxTag = ~uint64_t{0};
  static constexpr uint64_t kWakeTag = ~uint64_t{0} - 1;

  Loop(const Context& ctx, const Wake& wake);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // False when the loop could not be set up; it then reports nothing.
  bool ok() const;
  // Reports `tag` once the pending connect on `s` has finished either way.
  bool watch(Handle s, uint64_t tag);
  // Stops watching `s` and closes it.
  void close(Handle s);
  // Waits up to `timeout_ms` (-1: no limit) and puts the tags that are ready into `ready`:
  // kCtxTag once the context is done, kWakeTag while the wake is raised. False on a failure of
  // the wait itself.
  bool wait(int timeout_ms, std::vector<uint64_t>& ready);

  struct State;

 private:
  std::unique_ptr<State> s_;
};

}  // namespace net
}  // namespace norvessa::probe
