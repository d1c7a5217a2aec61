/*
 * Implements the POSIX DoneSignal with a non-blocking eventfd. Raise writes one to its counter so
 * the fd polls readable, and no shown code reads it back.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/context.h"
#include "core/done_signal.h"

namespace norvessa {
namespace detail {

DoneSignal::DoneSignal() : h_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

DoneSignal::~DoneSignal() {
  if (h_ >= 0) ::close(int(h_));
}

void DoneSignal::Raise() {
  if (h_ < 0) return;
  uint64_t one = 1;
  (void)!::write(int(h_), &one, sizeof one);
}

void DoneSignal::Wait(int ms) {
  pollfd p{int(h_), POLLIN, 0};
  ::poll(&p, 1, ms);
}

}  // namespace detail

int Context::fd() const { return int(waitHandle()); }

}  // namespace norvessa
