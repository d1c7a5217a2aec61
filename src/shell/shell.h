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
//   argument), never a crash. Handlers are called concurrently from worker threads.
// - Runtime's operations may be called from any thread; they are carried to the GTK main loop
//   and never wait on it. After Run has returned they do nothing.
// - Run owns the main thread until the application ends by Quit or by closing the window, then
//   cancels the application's context, runs the shutdown hook exactly once and returns.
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
  Rgba background{12, 13, 16, 255};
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

// Checks that `url` is an absolute http:// or https:// address with a host.
Result<> CheckOpenableURL(std::string_view url);

// Runs the shell on the calling (main) thread until the application ends. `startup` runs on a
// thread of its own once the window exists; `shutdown` runs once before Run returns. Fails
// without running either hook when no display can be opened or the dev bridge cannot start.
Result<> Run(const Options& options, const Bindings& bindings,
             std::function<void(std::shared_ptr<Runtime>)> startup, std::function<void()> shutdown);

}  // namespace norvessa::shell
