// One instance per log-on session over a named mutex. A later launch finds the running
// instance's loop window and posts it an activation, which shows its window, and ends.
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/buildinfo.h"
#include "core/win32.h"
#include "shell/internal.h"
#include "shell/loop_windows.h"

namespace norvessa::shell {

namespace {

constexpr char kInstanceId[] = "org.norvessa.Norvessa";
// The running instance makes its loop window a moment after it takes the mutex.
constexpr auto kFindLoopWindow = std::chrono::seconds(3);

std::mutex activation_mu;
std::function<void()> activation_handler;
HANDLE instance_mutex = nullptr;  // held for the life of the process once taken

std::string InstanceId() {
  std::string id = kInstanceId;
  const char* suffix = nullptr;
  if constexpr (buildinfo::kDevBuild) suffix = std::getenv("NORVESSA_DEV_INSTANCE");
  if (suffix == nullptr || *suffix == '\0') return id;
  std::string clean;
  for (const char* c = suffix; *c != '\0'; ++c) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              *c == '_';
    clean += ok ? *c : '_';
  }
  return id + ".dev_" + clean;
}

// "--silent" or "--silent=..." anywhere after the program's name, read from the process's own
// command line so that the one-line entry point needs to pass nothing.
bool StartedSilent() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return false;
  bool silent = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring_view arg = argv[i];
    if (arg == L"--silent" || arg.starts_with(L"--silent=")) silent = true;
  }
  LocalFree(argv);
  return silent;
}

}  // namespace

namespace internal {

std::wstring LoopWindowClass() { return win32::Wide(InstanceId() + ".loop"); }

void SetActivationHandler(std::function<void()> fn) {
  std::lock_guard lock(activation_mu);
  activation_handler = std::move(fn);
}

void RunActivationHandler() {
  std::function<void()> fn;
  {
    std::lock_guard lock(activation_mu);
    fn = activation_handler;
  }
  if (fn) fn();
}

}  // namespace internal

bool ActivateRunningInstance() { return ActivateRunningInstance(!StartedSilent()); }

bool ActivateRunningInstance(bool show_window) {
  if (instance_mutex != nullptr) return false;
  // "Local\" keeps the name to this log-on session: other users' instances are their own.
  std::wstring name = L"Local\\" + win32::Wide(InstanceId());
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  DWORD err = GetLastError();
  if (mutex == nullptr) return false;  // nothing to go by: run as the first
  if (err != ERROR_ALREADY_EXISTS) {
    instance_mutex = mutex;
    return false;
  }
  CloseHandle(mutex);
  if (show_window) {
    std::wstring cls = internal::LoopWindowClass();
    auto until = std::chrono::steady_clock::now() + kFindLoopWindow;
    for (;;) {
      if (HWND w = FindWindowExW(HWND_MESSAGE, nullptr, cls.c_str(), nullptr)) {
        // This launch was the user's, so it may hand the foreground on: the running instance
        // brings its window to the front with it.
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid != 0) AllowSetForegroundWindow(pid);
        PostMessageW(w, internal::kActivateMessage, 0, 0);
        break;
      }
      if (std::chrono::steady_clock::now() >= until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return true;
}

}  // namespace norvessa::shell
