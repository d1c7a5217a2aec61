/*
 * Implements the Windows DoneSignal with an unnamed manual-reset event that starts unsignalled, so
 * once SetEvent has run it stays signalled for every later wait. If the event could not be made,
 * Wait sleeps for the full time instead.
 */
#include <windows.h>

#include "core/context.h"
#include "core/done_signal.h"

namespace norvessa {
namespace detail {

DoneSignal::DoneSignal()
    : h_(reinterpret_cast<intptr_t>(::CreateEventW(nullptr, TRUE, FALSE, nullptr))) {}

DoneSignal::~DoneSignal() {
  if (h_ != 0) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
}

void DoneSignal::Raise() {
  if (h_ != 0) ::SetEvent(reinterpret_cast<HANDLE>(h_));
}

void DoneSignal::Wait(int ms) {
  if (h_ == 0) {
    ::Sleep(ms < 0 ? INFINITE : DWORD(ms));
    return;
  }
  ::WaitForSingleObject(reinterpret_cast<HANDLE>(h_), ms < 0 ? INFINITE : DWORD(ms));
}

}  // namespace detail

void* Context::Event() const { return reinterpret_cast<void*>(waitHandle()); }

}  // namespace norvessa
