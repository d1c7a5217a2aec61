// The program's window on Windows, where this build has no web view: Microsoft Edge in app mode
// (one page in a window of its own, no tabs or address bar) on the page server's address, with a
// profile folder of the program's own so that the started process is a browser instance of its
// own, whose end is the window's closing. Where Edge is missing the default browser is handed
// the address instead; that window is not the program's, so only the tray's "Quit" ends the run.
// Private to the shell.
#pragma once

#include <windows.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace norvessa::shell::internal {

// Edge's registered program file: the default value of the App Paths key "msedge.exe" of the
// current user, else of the machine (its 64-bit view, then its 32-bit one), with surrounding
// quotes dropped and environment strings expanded; empty when none names an existing file.
std::wstring FindEdge();

// The folder of Edge's profile for the program: "Norvessa\EdgeProfile" in the user's local
// application data, made when missing.
Result<std::wstring> EdgeProfileFolder();

// One argument as CommandLineToArgvW (and so Edge) reads it back: quoted when it holds a blank,
// a tab or a quote, with the backslashes before a quote doubled.
std::wstring QuoteArgument(std::wstring_view arg);

// The command line Edge is started with: its own file, then its profile folder, no first-run
// pages, and the page's address in an app window of the page's size.
std::wstring EdgeCommandLine(std::wstring_view edge, std::wstring_view profile,
                             std::string_view address);

// Shows the page and watches the Edge it starts. Show, Raise and Close run on the loop's
// thread; `closed` is called on a thread of its own when the Edge process that Show started
// ends, unless Close came first.
class BrowserWindow {
 public:
  BrowserWindow(std::string address, std::function<void()> closed);
  ~BrowserWindow();
  BrowserWindow(const BrowserWindow&) = delete;
  BrowserWindow& operator=(const BrowserWindow&) = delete;

  // Brings the open Edge window forward; with none, starts Edge on the page, or, when Edge is
  // missing or cannot start, hands the address to the default browser (again on every call:
  // that browser's tab is beyond the program's reach). Fails when neither could be started.
  Result<> Show();
  // Restores and brings forward the open Edge window; does nothing without one.
  void Raise();
  // Asks the open Edge window to close, at the end of the run; `closed` is not called after it.
  void Close();

  struct Watch;

 private:
  Result<> StartEdge(const std::wstring& edge);

  std::string address_;  // with the secret; wiped on destruction
  std::shared_ptr<Watch> watch_;
};

}  // namespace norvessa::shell::internal
