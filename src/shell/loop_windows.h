// What the Windows shell's loop and its one-instance lock share. Private to the shell.
#pragma once

#include <windows.h>

#include <string>

namespace norvessa::shell::internal {

// The class of the message-only window that Run's loop owns. It carries the instance's name, so
// a later launch finds the running instance by it.
std::wstring LoopWindowClass();

// Posted by a later launch to the running instance's loop window: show the window.
constexpr UINT kActivateMessage = WM_APP + 2;

// Runs the activation handler (SetActivationHandler), if any. Called on the loop's thread.
void RunActivationHandler();

}  // namespace norvessa::shell::internal
