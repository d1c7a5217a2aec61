// The Windows shell. This build has no web view: the page server serves the page and its bridge
// on a loopback port, and the window is Edge in app mode on that address (browser_windows.h),
// whose closing ends the run. A development build asked for a dev bridge serves through that
// instead and shows no window. The run loop is a Win32 message loop on the main thread with one
// message-only window, which receives the work other threads post to the loop, close requests
// and later launches' activations.
#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>

#include "core/buildinfo.h"
#include "core/thread.h"
#include "core/win32.h"
#include "shell/browser_windows.h"
#include "shell/internal.h"
#include "shell/loop_windows.h"

namespace norvessa::shell {

namespace {

// Posted to the loop window when its queue of work stops being empty.
constexpr UINT kRunPosted = WM_APP + 1;
// Rounds of messages handled after the shutdown hook, for the work it queued.
constexpr int kFinalRounds = 100;

// The loop's queue of posted work. Never destroyed: threads that outlive main may still post.
struct Loop {
  std::mutex mu;
  std::deque<std::function<void()>> queue;
  HWND window = nullptr;  // while Run's loop exists
  bool ended = false;     // Run has returned: posted work is dropped
};

Loop& TheLoop() {
  static Loop* loop = new Loop;
  return *loop;
}

// Runs the work queued so far; false when there was none.
bool RunPosted() {
  std::deque<std::function<void()>> work;
  {
    std::lock_guard lock(TheLoop().mu);
    work.swap(TheLoop().queue);
  }
  for (auto& fn : work) fn();
  return !work.empty();
}

LRESULT CALLBACK LoopWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case kRunPosted:
      RunPosted();
      return 0;
    case internal::kActivateMessage:
      internal::RunActivationHandler();
      return 0;
    case WM_CLOSE:
      // As closing the window does elsewhere: the run ends, and Run destroys the window.
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// Ctrl+C and Ctrl+Break in the program's console end the run as a quit would, so the shutdown
// hook runs.
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  std::lock_guard lock(TheLoop().mu);
  if (TheLoop().window != nullptr) PostMessageW(TheLoop().window, WM_CLOSE, 0, 0);
  return TRUE;
}

// Shared ownership keeps the shell and its page server alive for as long as any bound call or
// the start-up hook still runs, so the run can end while they hang.
class Shell final : public Runtime, public std::enable_shared_from_this<Shell> {
 public:
  Shell(const Options& options, const Bindings& bindings)
      : options_(options),
        bindings_(std::make_shared<const Bindings>(bindings)),
        ctx_(WithCancel(Context::Background())) {}

  Context context() const override { return ctx_.first; }
  // From any thread: the window's work runs on the loop, where it may call the shell's system
  // functions. Without a window (a dev bridge in its place) there is nothing to show: the page
  // is in the developer's browser, which the program cannot raise.
  void ShowWindow() override {
    PostToMainLoop([weak = weak_from_this()] {
      // Nobody could act on a failure here; the tray stays, and its "Show window" tries again.
      if (auto s = weak.lock(); s && s->window_) (void)s->window_->Show();
    });
  }
  void Unminimise() override {
    PostToMainLoop([weak = weak_from_this()] {
      if (auto s = weak.lock(); s && s->window_) s->window_->Raise();
    });
  }
  void Quit() override {
    if (running_.load()) PostToMainLoop([] { PostQuitMessage(0); });
  }
  void Emit(std::string_view event) override {
    if (server_) server_->Emit(event);
  }
  Result<> OpenURL(std::string_view url) override;

  Result<> StartBridge();
  Result<> StartWindow();
  Result<> ShowAtStart();
  Result<> MakeLoopWindow();
  void RunLoop();
  void Finish(const std::function<void()>& shutdown);

 private:
  Options options_;
  std::shared_ptr<const Bindings> bindings_;
  std::pair<Context, CancelFunc> ctx_;
  std::shared_ptr<internal::PageServer> server_;  // the window's, or the dev bridge
  std::unique_ptr<internal::BrowserWindow> window_;
  std::atomic<bool> running_{true};
  std::wstring class_name_;
  HWND window_handle_ = nullptr;
};

Result<> Shell::OpenURL(std::string_view url) {
  if (auto r = CheckOpenableURL(url); !r) return r;
  std::wstring wide = win32::Wide(url);
  auto done = reinterpret_cast<INT_PTR>(
      ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // Values up to 32 are the call's error codes.
  if (done <= 32) return Fail(Error::Wrap("shell: open url", win32::SystemError(DWORD(done))));
  return {};
}

Result<> Shell::StartBridge() {
  // Asked for by a developer or a test harness; the line it prints says where. A release build
  // has no dev bridge.
  if constexpr (buildinfo::kDevBuild) {
    auto bridge = internal::StartDevBridge(*options_.dev_bridge, bindings_, weak_from_this());
    if (!bridge) return Fail(bridge.error());
    server_ = std::move(*bridge);
  }
  return {};
}

// The page on 127.0.0.1 on a port the system picks, for this run only, with a fresh secret that
// only the window's address carries.
Result<> Shell::StartWindow() {
  auto secret = internal::NewSecret();
  if (!secret) return Fail(Error::Wrap("shell: window", secret.error()));
  auto server = internal::StartPageServer({"127.0.0.1", "127.0.0.1", 0}, std::move(*secret),
                                          bindings_, weak_from_this());
  if (!server) return Fail(Error::Wrap("shell: window", server.error()));
  server_ = std::move(*server);
  // Closing the window ends the run, as closing the window does on every platform.
  window_ =
      std::make_unique<internal::BrowserWindow>(server_->PageAddress(), [weak = weak_from_this()] {
        if (auto s = weak.lock()) s->Quit();
      });
  return {};
}

Result<> Shell::ShowAtStart() {
  if (!window_) return {};
  if (auto r = window_->Show(); !r) {
    server_->Stop();
    return r;
  }
  return {};
}

Result<> Shell::MakeLoopWindow() {
  class_name_ = internal::LoopWindowClass();
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &LoopWindowProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = class_name_.c_str();
  if (RegisterClassExW(&wc) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS)
    return Fail(Error::Wrap("shell: loop window", win32::LastError()));
  std::wstring title = win32::Wide(options_.title);
  window_handle_ = CreateWindowExW(0, class_name_.c_str(), title.c_str(), 0, 0, 0, 0, 0,
                                   HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  if (window_handle_ == nullptr) return Fail(Error::Wrap("shell: loop window", win32::LastError()));
  {
    std::lock_guard lock(TheLoop().mu);
    TheLoop().window = window_handle_;
    TheLoop().ended = false;
    if (!TheLoop().queue.empty()) PostMessageW(window_handle_, kRunPosted, 0, 0);
  }
  SetConsoleCtrlHandler(&OnConsoleControl, TRUE);
  return {};
}

void Shell::RunLoop() {
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

// Ends promptly whatever calls are still running: they are not waited for, and what they hold
// stays alive until they end.
void Shell::Finish(const std::function<void()>& shutdown) {
  SetConsoleCtrlHandler(&OnConsoleControl, FALSE);
  // A quit from the tray takes the window with it; a closed window is gone already.
  if (window_) window_->Close();
  ctx_.second();
  if (shutdown) shutdown();
  if (server_) server_->Stop();
  running_.store(false);
  // What the shutdown hook queued (the tray taking its icon down) runs before the loop goes.
  for (int i = 0; i < kFinalRounds; ++i) {
    MSG msg;
    bool any = false;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      any = true;
      if (msg.message == WM_QUIT) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (RunPosted()) any = true;
    if (!any) break;
  }
  {
    std::lock_guard lock(TheLoop().mu);
    TheLoop().window = nullptr;
    TheLoop().ended = true;
    TheLoop().queue.clear();
  }
  DestroyWindow(window_handle_);
  window_handle_ = nullptr;
}

}  // namespace

void PostToMainLoop(std::function<void()> fn) {
  Loop& loop = TheLoop();
  std::lock_guard lock(loop.mu);
  if (loop.ended) return;
  bool wake = loop.queue.empty();
  loop.queue.push_back(std::move(fn));
  if (wake && loop.window != nullptr) PostMessageW(loop.window, kRunPosted, 0, 0);
}

Result<> Run(const Options& options, std::function<Bindings()> bind,
             std::function<void(std::shared_ptr<Runtime>)> startup,
             std::function<void()> shutdown) {
  // No web view starts here, so nothing is gained by making the bindings later.
  auto shell = std::make_shared<Shell>(options, bind());
  // The shell's calls that may hand work to the desktop's shell (the default browser) want a
  // single-threaded apartment on the thread that makes them: this one. The apartment and the
  // loop's window come before the page is served, so the start-up hook follows the first
  // answer of the server as closely as it can.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  if (auto r = shell->MakeLoopWindow(); !r) return r;
  bool dev_bridge = false;
  if constexpr (buildinfo::kDevBuild) dev_bridge = options.dev_bridge.has_value();
  if (dev_bridge) {
    if (auto r = shell->StartBridge(); !r) {
      // A dev bridge is asked for by a developer or a test harness, which must not be left
      // talking to whatever else holds the address: the run ends with a status that says so.
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(kDevBridgeExitStatus);
    }
  } else if (auto r = shell->StartWindow(); !r) {
    return r;
  }
  // A window that cannot be shown at all ends the run before it starts (the caller reports it).
  if (!options.start_hidden) {
    if (auto r = shell->ShowAtStart(); !r) return r;
  }
  internal::SetActivationHandler([weak = std::weak_ptr<Shell>(shell)] {
    if (auto s = weak.lock()) s->ShowWindow();
  });
  // The start-up hook may still be waiting on the network when the run ends; it is not waited
  // for, and holds the shell alive until it returns.
  if (startup) StartDetached([startup = std::move(startup), shell] { startup(shell); });
  shell->RunLoop();
  internal::SetActivationHandler(nullptr);
  shell->Finish(shutdown);
  if (SUCCEEDED(com)) CoUninitialize();
  return {};
}

}  // namespace norvessa::shell
