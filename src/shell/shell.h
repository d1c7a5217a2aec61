// File: shell/shell.h
//
// The window shell: one GTK window hosting a web view that shows the embedded front end
// (served from memory under norvessa://app/), the page bridge through which the page calls the
// bound operations and receives events, and, in development builds, the dev bridge that serves
// the same page and dispatch table over loopback HTTP.
//
// Promises:
// - Bindings is the one dispatch table. A call decodes its JSON argument array into the
//   handler's parameter types and encodes the result with the records' keys; an unknown name,
//   a wrong argument count or an undecodable argument is an error naming the operation (and the
//   argument), never a crash. Each call runs on a task of its own (up to a limit no page
//   reaches; past it a call waits for a free task, it never fails for want of one), so
//   handlers are called concurrently and a slow one holds up no other.
// - Runtime's operations may be called from any thread; they are carried to the GTK main loop
//   and never wait on it. After Run has returned they do nothing.
// - Run owns the main thread until the application ends by Quit or by closing the window, then
//   hides the window, cancels the application's context, runs the shutdown hook exactly once
//   and returns without waiting for bound calls still running: their answers are dropped, and
//   what they use (the bindings, the shell) stays alive until they end.
// - A window started hidden has no web view, and so no web-engine process, until it is first
//   shown; bound calls, the start-up hook and the dev bridge work before that. On Linux the web
//   view is a module of its own (shell/webview.h), opened at the first show, so until then the
//   process maps none of the web engine's libraries. A later show that cannot open it leaves one
//   error record through the logger, and the window stays unshown; the program runs on.
// - An event raised before the page can receive it (the first show is still loading it) is
//   kept for a few seconds and handed to the first listener that subscribes to it.
// - One program per session: ActivateRunningInstance claims the program's name (on Linux on the
//   session bus, on Windows as a named mutex of the log-on session); Run then shows the window
//   whenever a later launch asks for it.
// - PostToMainLoop hands work to the thread that runs Run's loop (the GTK main loop; on Windows
//   a message loop), for code such as the tray that must make its system calls there.
//
// On Windows this build has no web view: the page and its bridge are served on 127.0.0.1, on a
// port the system picks, to Microsoft Edge in app mode as the window (or, without Edge, to the
// default browser), under a fresh secret per start that only the window's address carries. Closing
// Edge's window ends the run; "Show window" and later launches bring it forward or start it
// again, never a second one. A development build asked for a dev bridge serves through that
// alone and shows no window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace norvessa::shell {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct Options {
  std::string title = "Norvessa";
  int width = 420;
  int height = 640;
  int min_width = 380;
  int min_height = 560;
  bool resizable = true;
  // Painted behind the page so no white flash shows while it loads; any alpha but 0 is opaque.
  // The program sets it to the window background of the theme the page will start in.
  Rgba background{12, 13, 16, 255};
  // A themed icon name for the window (from the icon theme); empty leaves GTK's default.
  std::string icon_name;
  // A folder of icon themes searched for icon_name besides the system's (the build tree's own
  // share/icons when run from there); empty adds none.
  std::string icon_theme_dir;
  // PNG files of the window's icon, one per size, read when the window is first shown; when
  // none can be read the icon is icon_name's.
  std::vector<std::string> icon_files;
  // The window is created but never mapped until Runtime::ShowWindow.
  bool start_hidden = false;
  // "HOST:PORT" on loopback; development builds only. Port 0 picks a free port.
  std::optional<std::string> dev_bridge;
  // Scripts the program adds to every page at document start, after the bridge is defined.
  std::vector<std::string> extra_scripts;
};

namespace detail {

template <class T>
struct Signature : Signature<decltype(&T::operator())> {};
template <class R, class... A>
struct Signature<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<std::decay_t<A>...>;
};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...) const> : Signature<R (*)(A...)> {};
template <class C, class R, class... A>
struct Signature<R (C::*)(A...)> : Signature<R (*)(A...)> {};

Error WrongCount(std::string_view name, size_t want, size_t got);
Error BadArgument(std::string_view name, size_t index, const Error& cause);

}  // namespace detail

class Bindings {
 public:
  using Handler = std::function<Result<json::Value>(const json::Value& args)>;

  // Binds `fn` under `name`, replacing an earlier binding of that name. `fn` may be a function
  // pointer or a callable object; its parameters are decoded with json::FromValue and its result
  // encoded with json::ToValue (void gives null). `fn` must be safe to call concurrently.
  template <class F>
  void Bind(std::string name, F fn) {
    using Sig = detail::Signature<std::decay_t<F>>;
    handlers_[name] = [name, fn = std::move(fn)](const json::Value& args) mutable {
      return Invoke<typename Sig::Ret>(name, fn, args, typename Sig::Args{});
    };
  }

  // Runs the operation `name` with `args` (a JSON array; null counts as no arguments).
  Result<json::Value> Call(std::string_view name, const json::Value& args) const;

  bool Has(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }

 private:
  template <class Ret, class F, class... A>
  static Result<json::Value> Invoke(const std::string& name, F& fn, const json::Value& args,
                                    std::tuple<A...> decoded) {
    if (args.size() != sizeof...(A))
      return Fail(detail::WrongCount(name, sizeof...(A), args.size()));
    Result<> ok;
    size_t i = 0;
    std::apply(
        [&](auto&... arg) {
          (
              [&] {
                if (ok) {
                  if (auto r = json::FromValue(args[i], arg); !r)
                    ok = Fail(detail::BadArgument(name, i, r.error()));
                }
                ++i;
              }(),
              ...);
        },
        decoded);
    if (!ok) return Fail(ok.error());
    if constexpr (std::is_void_v<Ret>) {
      std::apply(fn, std::move(decoded));
      return json::Value(nullptr);
    } else {
      return json::ToValue(std::apply(fn, std::move(decoded)));
    }
  }

  std::map<std::string, Handler, std::less<>> handlers_;
};

// The handle to the running application, handed to the start-up hook.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The application's context; cancelled when the application ends.
  virtual Context context() const = 0;
  virtual void ShowWindow() = 0;
  virtual void Unminimise() = 0;
  // Ends the run; Run then calls the shutdown hook and returns.
  virtual void Quit() = 0;
  // Delivers an event without data to the window's page and to dev-bridge event streams.
  virtual void Emit(std::string_view event) = 0;
  // Opens an http:// or https:// address in the default browser; refuses anything else.
  virtual Result<> OpenURL(std::string_view url) = 0;
};

// The window background of the palette the page starts in for a theme setting ("dark",
// "light", "system"): the light palette's for "light", the dark one's otherwise (the page itself
// starts dark when the system states no preference).
Rgba ThemeBackground(std::string_view theme);

// Checks that `url` is an absolute http:// or https:// address with a host.
Result<> CheckOpenableURL(std::string_view url);

// Runs the shell on the calling (main) thread until the application ends. `startup` runs on a
// thread of its own once the window exists; `shutdown` runs once before Run returns. Fails
// without running either hook when no display can be opened, or when a window shown at the start
// cannot have its web view (its module cannot be opened) (on Windows: when the page cannot be
// served, or no browser can be started to show it). A dev bridge that cannot start
// (its address in use, say) ends the process at once with kDevBridgeExitStatus, after one line
// on standard error: a harness that asked for it must not talk to another listener.
Result<> Run(const Options& options, const Bindings& bindings,
             std::function<void(std::shared_ptr<Runtime>)> startup, std::function<void()> shutdown);
// As above, with the bindings made by `bind` on the main thread once the window exists and a
// shown window's page has started loading, before the dev bridge starts and before the loop,
// where the page's first calls wait. So whatever `bind` waits for (the application, built on
// another thread meanwhile) overlaps the start of GTK and of the web engine's processes.
Result<> Run(const Options& options, std::function<Bindings()> bind,
             std::function<void(std::shared_ptr<Runtime>)> startup, std::function<void()> shutdown);
constexpr int kDevBridgeExitStatus = 2;

// Queues `fn` to run on the thread of Run's loop, in the order queued. Work queued before Run
// starts its loop waits for it; work queued while the shutdown hook runs still runs before Run
// returns; after that it is dropped. Safe from any thread, never waits for the loop.
void PostToMainLoop(std::function<void()> fn);

// Claims the program's one-instance name. Returns true when another instance already holds
// it: that instance has been asked to show its window (unless this process was started with
// "--silent", which then asks nothing), and the caller ends at once with status 0. Returns
// false, and keeps the name for Run, when this process is the first, or on Linux when there is
// no session bus. Development builds take NORVESSA_DEV_INSTANCE (letters, digits and '_') as a
// suffix of the name, so several instances can run side by side in one session.
bool ActivateRunningInstance();
// The same, with the choice of showing the running instance's window made by the caller.
bool ActivateRunningInstance(bool show_window);

}  // namespace norvessa::shell
