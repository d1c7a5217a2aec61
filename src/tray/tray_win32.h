// The tray on Windows, beyond the portable Facility: what the notification backend and the
// Windows tests reach. Included only by Windows code.
//
// The facility keeps the menu as plain data under its mutex and builds a fresh popup menu from
// it each time the icon is right-clicked, so items, checks and removals take effect at once and
// nothing of a removed item outlives it. Everything that talks to the shell (the icon, its
// tooltip, balloons, the popup menu) runs on the thread that called Run, inside that thread's
// own message loop around a hidden window; no other loop needs to know about it. That thread
// should be one of its own (as the program's tray task is): the loop takes every message of the
// thread and ends with WM_QUIT.
#pragma once

#include <windows.h>

#include <string_view>

#include "core/error.h"
#include "tray/tray.h"

namespace norvessa::tray {

class WindowsFacility : public Facility {
 public:
  // The hidden window that owns the icon; null before Run made it and after the loop ended.
  virtual HWND Window() = 0;
  // True while the shell holds the icon.
  virtual bool IconShown() = 0;
  // The menu as a right click would show it now, built on the loop thread; the caller owns
  // (and destroys) it, and WM_COMMAND with one of its item ids acts as that item's click.
  // Null when the loop does not run.
  virtual HMENU MenuSnapshot() = 0;
  // A balloon on the icon (a toast on Windows 10 and later), waiting for the shell's answer.
  virtual Result<> Balloon(std::string_view title, std::string_view body) = 0;
};

std::shared_ptr<WindowsFacility> NewWindowsFacility();

// The balloon on the icon of the facility whose loop runs now (the latest to start); an error
// when none does.
Result<> ShowBalloon(std::string_view title, std::string_view body);

// The program's icon at `size` pixels square, from the icon file compiled into the program
// (the image nearest in size, scaled); null when it cannot be made. The caller destroys it.
HICON LoadProgramIcon(int size);

}  // namespace norvessa::tray
