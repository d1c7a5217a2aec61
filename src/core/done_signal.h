// The wait object of a Context: a one-shot signal that blocking code can wait on beside its
// own I/O. One backend file per platform implements it (done_signal_posix.cpp with an eventfd,
// done_signal_windows.cpp with an event). Private to core.
#pragma once

#include <cstdint>

namespace norvessa::detail {

class DoneSignal {
 public:
  DoneSignal();
  ~DoneSignal();
  DoneSignal(const DoneSignal&) = delete;
  DoneSignal& operator=(const DoneSignal&) = delete;

  // Signals; stays signalled. Safe to call more than once.
  void Raise();
  // Returns once signalled or after `ms` milliseconds (-1: no limit).
  void Wait(int ms);
  // The eventfd (POSIX) or event HANDLE (Windows); -1 or null when it could not be made.
  intptr_t handle() const { return h_; }

 private:
  intptr_t h_;
};

}  // namespace norvessa::detail
