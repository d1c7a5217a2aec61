/*
 * Starts the page in an app-mode Edge window with a profile of the program's own and watches that
 * process to learn when the user closes it, or else hands the address to the default browser.
 * FindEdge, EdgeProfileFolder and EdgeCommandLine prepare the start. A Watch, shared with a
 * detached waiting thread, holds the running process id and whether Close was called. Show, Raise
 * and Close read that state under its mutex and act on windows outside the lock.
 */
#include "shell/browser_windows.h"

#include <shellapi.h>
#include <shlobj.h>

#include <mutex>
#include <vector>

#include "core/encoding.h"
#include "core/thread.h"
#include "core/win32.h"

namespace norvessa::shell::internal {

namespace {

constexpr wchar_t kEdgeAppPath[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";

// `view`: which of the machine's registry views (64- or 32-bit); none for the user's own keys.
std::wstring ReadAppPath(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  // A missing key in this root or view yields an empty result, so FindEdge tries the next place.
  if (RegOpenKeyExW(root, kEdgeAppPath, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return {};
  wchar_t buf[MAX_PATH * 2];
  DWORD size = sizeof buf;
  // REG_EXPAND_SZ values come back expanded.
  LSTATUS st = RegGetValueW(key, nullptr, nullptr, RRF_RT_REG_SZ, nullptr, buf, &size);
  RegCloseKey(key);
  if (st != ERROR_SUCCESS) return {};
  // wcsnlen stops at the first terminator or at the buffer's end, so a value without a terminator
  // is still bounded.
  std::wstring path(buf, wcsnlen(buf, std::size(buf)));
  if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"')
    path = path.substr(1, path.size() - 2);
  DWORD attrs = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return {};
  return path;
}

Result<std::wstring> LocalAppData() {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", buf, DWORD(std::size(buf)));
  // On success n counts characters without the terminator, but when the buffer is too small it is
  // the size needed, so n at or above the buffer size falls through to the known-folder lookup.
  if (n > 0 && n < std::size(buf)) return std::wstring(buf, n);
  PWSTR known = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &known);
  std::wstring out;
  if (SUCCEEDED(hr) && known != nullptr) out = known;
  CoTaskMemFree(known);
  if (out.empty()) return Fail("%LocalAppData% is not defined");
  return out;
}

Result<> MakeFolder(const std::wstring& path) {
  // GetLastError is read only when CreateDirectoryW failed; a folder that already exists counts as
  // made.
  if (CreateDirectoryW(path.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) return {};
  return Fail(Error::Wrap(win32::Utf8(path), win32::LastError()));
}

// The visible top-level windows of process `pid`.
std::vector<HWND> WindowsOf(DWORD pid) {
  struct Search {
    DWORD pid;
    std::vector<HWND> found;
  } search{pid, {}};
  // The callback cannot capture, so the search state travels through the LPARAM; windows that have
  // an owner are skipped.
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* s = reinterpret_cast<Search*>(lp);
        DWORD owner = 0;
        GetWindowThreadProcessId(hwnd, &owner);
        if (owner == s->pid && IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == nullptr)
          s->found.push_back(hwnd);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

Result<> OpenInDefaultBrowser(const std::string& address) {
  std::wstring wide = win32::Wide(address);
  auto done = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  encoding::Wipe(wide);
  // Values up to 32 are the call's error codes.
  if (done <= 32) return Fail(Error::Wrap("the default browser", win32::SystemError(DWORD(done))));
  return {};
}

}  // namespace

std::wstring FindEdge() {
  // The places are searched in this order and the first hit wins: the user's key, then the
  // machine's 64-bit view, then its 32-bit view.
  const std::pair<HKEY, REGSAM> kWhere[] = {
      {HKEY_CURRENT_USER, 0},
      {HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY},
      {HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY},
  };
  for (auto [root, view] : kWhere) {
    if (auto path = ReadAppPath(root, view); !path.empty()) return path;
  }
  return {};
}

Result<std::wstring> EdgeProfileFolder() {
  auto base = LocalAppData();
  if (!base) return Fail(base.error());
  std::wstring app = *base + L"\\Norvessa";
  std::wstring profile = app + L"\\EdgeProfile";
  // CreateDirectoryW makes one level only, so the parent has to come first.
  if (auto r = MakeFolder(app); !r) return Fail(r.error());
  if (auto r = MakeFolder(profile); !r) return Fail(r.error());
  return profile;
}

std::wstring QuoteArgument(std::wstring_view arg) {
  // An empty argument still needs quotes, or it would vanish from the line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos)
    return std::wstring(arg);
  std::wstring out = L"\"";
  size_t slashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++slashes;
      continue;
    }
    // Backslashes are literal unless a quote follows them.
    out.append(c == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    slashes = 0;
    out += c;
  }
  // Before the closing quote every backslash is doubled.
  out.append(slashes * 2, L'\\');
  out += L'"';
  return out;
}

std::wstring EdgeCommandLine(std::wstring_view edge, std::wstring_view profile,
                             std::string_view address) {
  std::wstring line = QuoteArgument(edge);
  for (std::wstring arg :
       {L"--user-data-dir=" + std::wstring(profile), std::wstring(L"--no-first-run"),
        std::wstring(L"--no-default-browser-check"), L"--app=" + win32::Wide(address),
        std::wstring(L"--window-size=420,640")}) {
    line += L' ';
    line += QuoteArgument(arg);
    // Each argument is a copy, which is wiped once it is appended to the line.
    encoding::Wipe(arg);
  }
  return line;
}

// Shared with the detached waiting thread, so it outlives the BrowserWindow if that is destroyed
// first; its fields are read and written under mu. Close sets closing, and nothing clears it.
struct BrowserWindow::Watch {
  std::mutex mu;
  DWORD pid = 0;  // the running Edge, while it runs
  bool closing = false;
  std::function<void()> closed;
};

BrowserWindow::BrowserWindow(std::string address, std::function<void()> closed)
    : address_(std::move(address)), watch_(std::make_shared<Watch>()) {
  watch_->closed = std::move(closed);
}

BrowserWindow::~BrowserWindow() { encoding::Wipe(address_); }

Result<> BrowserWindow::Show() {
  bool open;
  {
    std::lock_guard lock(watch_->mu);
    if (watch_->closing) return {};
    open = watch_->pid != 0;
  }
  // Never a second window of ours: the open one comes forward (a window still on its way has
  // nothing to raise yet, and shows in front by itself).
  if (open) {
    Raise();
    return {};
  }
  std::string edge_failed;
  if (std::wstring edge = FindEdge(); !edge.empty()) {
    auto started = StartEdge(edge);
    if (started) return {};
    // The first failure is kept so that the final error names both causes.
    edge_failed = "edge: " + started.error().message() + "; ";
  }
  if (auto r = OpenInDefaultBrowser(address_); !r)
    return Fail("shell: window: no browser can show the page: " + edge_failed +
                r.error().message());
  return {};
}

Result<> BrowserWindow::StartEdge(const std::wstring& edge) {
  auto profile = EdgeProfileFolder();
  if (!profile) return Fail(Error::Wrap("profile folder", profile.error()));
  std::wstring line = EdgeCommandLine(edge, *profile, address_);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The program file is named apart from the command line, so nothing in the line can change
  // what runs.
  BOOL ok = CreateProcessW(edge.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &si, &pi);
  // Read at once, before Wipe or anything else can change the thread's last error.
  DWORD err = GetLastError();
  encoding::Wipe(line);
  if (!ok) return Fail(win32::SystemError(err));
  // The thread handle is not needed; the process handle passes to the waiting thread, which closes
  // it.
  CloseHandle(pi.hThread);
  {
    std::lock_guard lock(watch_->mu);
    // Recorded before the watcher starts, so a Show or Close that comes right after sees the
    // process.
    watch_->pid = pi.dwProcessId;
  }
  // With a profile of its own the started process is the browser itself, and it ends when its
  // last window closes: that is the window's closing.
  StartDetached([watch = watch_, process = pi.hProcess, pid = pi.dwProcessId] {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    bool closed_by_user;
    {
      std::lock_guard lock(watch->mu);
      // Only the process still recorded, and not ended through Close, counts as closed by the
      // user; the callback runs outside the lock.
      closed_by_user = watch->pid == pid && !watch->closing;
      if (watch->pid == pid) watch->pid = 0;
    }
    if (closed_by_user && watch->closed) watch->closed();
  });
  return {};
}

void BrowserWindow::Raise() {
  DWORD pid;
  {
    std::lock_guard lock(watch_->mu);
    pid = watch_->pid;
  }
  if (pid == 0) return;
  for (HWND hwnd : WindowsOf(pid)) {
    // A minimised window is restored first, so bringing it forward shows it.
    if (IsIconic(hwnd)) ShowWindow(hwnd, SW_RESTORE);
    SetForegroundWindow(hwnd);
  }
}

void BrowserWindow::Close() {
  DWORD pid;
  {
    std::lock_guard lock(watch_->mu);
    // Set before posting, so the watcher that sees the process end does not call closed.
    watch_->closing = true;
    pid = watch_->pid;
  }
  if (pid == 0) return;
  // WM_CLOSE is posted, not sent, so this returns without waiting for the windows to close.
  for (HWND hwnd : WindowsOf(pid)) PostMessageW(hwnd, WM_CLOSE, 0, 0);
}

}  // namespace norvessa::shell::internal
