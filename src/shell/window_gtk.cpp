#include <dlfcn.h>
#include <gtk/gtk.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/buildinfo.h"
#include "core/log.h"
#include "core/thread.h"
#include "shell/internal.h"
#include "shell/webview.h"

namespace norvessa::shell {

namespace internal {

// Defines window.norvessa over requests to the page's own scheme: each call is a POST whose body
// is a JSON text, so that the C++ side decodes every argument with the same rules as the dev
// bridge, and whose answer is the result's JSON text or, with a failing status, the error's
// message. Carried this way the bridge needs no script engine in the program's own process.
// An event that finds no listener is kept for a few seconds and handed to the first one that
// subscribes: the program may raise one while the page is still starting, before the screen
// that acts on it has subscribed. Later than that it is dropped, as when the screen shown has no
// use for it.
const char kWindowBridgeScript[] = R"JS((() => {
  if (window.norvessa) return;
  const handlers = new Map();
  let kept = [];
  const keepMs = 10000, keepMax = 16;
  const send = window.fetch.bind(window);
  const post = (path, msg) =>
    send("norvessa://app/__bridge/" + path, {method: "POST", body: JSON.stringify(msg)})
      .then((r) => r.text().then((text) => { if (!r.ok) throw new Error(text); return text; }));
  const deliver = (fn) => { try { fn(); } catch (err) { console.error(err); } };
  Object.defineProperty(window, "__norvessaEmit", {value: (name) => {
    const list = handlers.get(name);
    if (list && list.length) {
      for (const fn of [...list]) deliver(fn);
    } else if (kept.length < keepMax) {
      kept.push({name, at: Date.now()});
    }
  }});
  window.norvessa = {
    call: (name, ...args) => post("call", {name, args}).then((text) => JSON.parse(text)),
    on(event, fn) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(fn);
      const now = Date.now();
      const due = kept.filter((k) => k.name === event && now - k.at < keepMs);
      kept = kept.filter((k) => k.name !== event && now - k.at < keepMs);
      if (due.length) setTimeout(() => due.forEach(() => deliver(fn)), 0);
      return () => { const l = handlers.get(event); if (l) l.splice(l.indexOf(fn) >>> 0, 1); };
    },
    off(event) { handlers.delete(event); },
    openURL: (url) => post("open", {url: String(url)}).then(() => undefined),
  };
  post("ready", {}).catch((err) => console.error(err));
})();)JS";

}  // namespace internal

namespace {

constexpr char kScheme[] = "norvessa";
constexpr char kOrigin[] = "norvessa://app/";
constexpr char kStartPage[] = "norvessa://app/index.html";
// Events raised before the page's bridge exists wait for it, but not for ever: one raised long
// before the window was first shown is no longer what the user asked for.
constexpr auto kHoldEvents = std::chrono::seconds(10);
constexpr size_t kMaxHeldEvents = 16;

// Environment settings for the toolkit and the web engine, which read them from the environment
// only (the web engine's processes inherit it). Each is set before main, while the process has
// one thread, and only when the user has not chosen otherwise:
// - GTK 3 looks for OpenGL visuals when it opens the display, which loads the GL driver (with
//   software rendering, all of LLVM: some 11-26 MiB) into a process that never draws with GL:
//   the page is drawn without hardware acceleration.
// - The DMA-BUF renderer serves composited pages only, which this one never is; set up anyway,
//   it costs the main process some 3 MiB.
// - The page's script runs for milliseconds at a time: the script compilers and the code they
//   make cost the web process 4-7 MiB and give it nothing the interpreter does not.
// - The script engine marks its heap with one helper thread per core by default, each with its
//   own stack and allocation caches (some 60 KiB a thread once the page has run). The page's
//   heap is a few MiB, which one thread marks in well under a millisecond.
constexpr std::pair<const char*, const char*> kEngineEnv[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"JSC_useJIT", "0"},
    {"JSC_numberOfGCMarkers", "1"},
};
// Which of them this process set, so that programs it launches get the user's own environment.
const std::vector<const char*> kEngineEnvWeSet = [] {
  std::vector<const char*> set;
  for (const auto& [name, value] : kEngineEnv) {
    if (g_getenv(name) != nullptr) continue;
    g_setenv(name, value, FALSE);
    set.push_back(name);
  }
  return set;
}();

// A PNG file as an image; read by the PNG loader directly, as finding the loader by the file's
// content would load the system's whole MIME database for one known file type.
GdkPixbuf* ReadPNG(const std::string& file) {
  gchar* data = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(file.c_str(), &data, &size, nullptr)) return nullptr;
  GdkPixbuf* image = nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader != nullptr) {
    bool read =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(data), size, nullptr);
    if (gdk_pixbuf_loader_close(loader, nullptr) && read) {
      image = gdk_pixbuf_loader_get_pixbuf(loader);
      if (image != nullptr) g_object_ref(image);
    }
    g_object_unref(loader);
  }
  g_free(data);
  return image;
}

// The window's icon from its own files where they can be read: given only the icon's name, GTK
// would look it up in the icon theme, whose first lookup lists every size of every icon folder,
// GTK's own built-in ones included (paging in some 1.3 MiB of its library), and would keep a copy
// of the icon in every size it finds, 256 px and all. Done at the first show, so a window that is
// never shown loads no image.
void SetWindowIcon(GtkWindow* w, const std::string& name, const std::vector<std::string>& files) {
  GList* icons = nullptr;
  for (const auto& file : files) {
    if (GdkPixbuf* icon = ReadPNG(file); icon != nullptr) icons = g_list_append(icons, icon);
  }
  if (icons == nullptr) {
    gtk_window_set_icon_name(w, name.c_str());  // from the icon theme, wherever it is installed
    return;
  }
  gtk_window_set_icon_list(w, icons);
  g_list_free_full(icons, g_object_unref);
}

constexpr char kBridgePath[] = "/__bridge/";
// Larger than any call the page makes; a bigger body is refused unread.
constexpr size_t kMaxBridgeBody = 1 << 20;

// A page's pending bridge request. Created, answered and released on the main thread only.
struct PendingReply {
  std::unique_ptr<webview::SchemeRequest> request;
  void Answer(const Result<json::Value>& result) {
    if (!result) {
      request->Respond(400, "text/plain; charset=utf-8", result.error().message());
      return;
    }
    request->Respond(200, "application/json",
                     result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
};

// The web view's module, opened once, at the first show; never closed. It is looked for beside
// the running program (a build tree's bin/) and then in the private library folder of an
// installation, found from the program's own folder (bin/ beside lib/): never through the
// environment or the loader's search path.
Result<webview::NewViewFn> OpenWebViewModule() {
  static const Result<webview::NewViewFn> opened = []() -> Result<webview::NewViewFn> {
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Fail("shell: window module: cannot find the program's own folder");
    std::string dir(self, size_t(n));
    dir.erase(dir.rfind('/') + 1);
    std::string tried;
    for (const std::string& folder : {dir, dir + NORVESSA_WEBVIEW_DIR_FROM_BIN "/"}) {
      std::string file = folder + webview::kModuleFile;
      if (::access(file.c_str(), F_OK) != 0) {
        tried += (tried.empty() ? "" : ", ") + file;
        continue;
      }
      void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) return Fail("shell: window module: " + std::string(::dlerror()));
      auto* factory = reinterpret_cast<webview::NewViewFn>(::dlsym(module, webview::kFactoryName));
      if (factory == nullptr)
        return Fail("shell: window module: " + file + " has no " + webview::kFactoryName);
      return factory;
    }
    return Fail("shell: window module: not found (looked for " + tried + ")");
  }();
  return opened;
}

// Shared ownership keeps the shell, its bindings and its dev bridge alive for as long as any
// bound call still runs, so the run can end while calls hang; their answers are then dropped.
class Shell final : public Runtime,
                    public webview::Host,
                    public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(const Options& options)
      : options_(options),
        ctx_(WithCancel(Context::Background())),
        tasks_(internal::kMaxConcurrentCalls) {}

  Context context() const override { return ctx_.first; }
  void ShowWindow() override {
    OnMain([](Shell& s) {
      if (auto r = s.Show(); !r && !s.show_failure_logged_) {
        s.show_failure_logged_ = true;
        log::Error("shell.ShowWindow", {{"err", r.error().message()}});
      }
    });
  }
  void Unminimise() override {
    OnMain([](Shell& s) { gtk_window_deiconify(GTK_WINDOW(s.window_)); });
  }
  void Quit() override {
    OnMain([](Shell& s) { g_main_loop_quit(s.loop_); });
  }
  void Emit(std::string_view event) override;
  Result<> OpenURL(std::string_view url) override;

  // The window, shown unless the program starts hidden. Fails when it cannot be shown.
  Result<> Open();
  Result<> Start(const std::function<Bindings()>& bind);
  void RunLoop() { g_main_loop_run(loop_); }
  void Finish(const std::function<void()>& shutdown);

  // webview::Host.
  void ServeScheme(std::unique_ptr<webview::SchemeRequest> request) override;
  bool MayNavigate(std::string_view uri, bool new_window) override;
  void LoadStarted() override { page_ready_ = false; }

 private:
  using Clock = std::chrono::steady_clock;

  // Queues `fn` on the GTK main loop; it is dropped once the run has ended. g_idle_add always
  // queues, unlike g_main_context_invoke, which would run GTK code on the caller's thread while
  // no loop owns the context.
  void OnMain(std::function<void(Shell&)> fn);

  // The first show opens the web view's module and builds the view, so a program started
  // hidden has no web engine in it until someone looks. A view that cannot be made leaves the
  // window unshown.
  Result<> Show();
  Result<> BuildView();
  void BuildWindow();
  void DeliverEvent(const std::string& event, Clock::time_point raised);
  void PageReady();
  void ServeBridge(std::unique_ptr<webview::SchemeRequest> request, std::string_view what);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data);
  void HandleCall(std::string name, json::Value args, std::unique_ptr<PendingReply> reply);

  Options options_;
  std::shared_ptr<const Bindings> bindings_;
  std::pair<Context, CancelFunc> ctx_;
  internal::CallTasks tasks_;
  std::shared_ptr<internal::DevBridge> bridge_;
  std::atomic<bool> running_{true};
  // Main-thread state.
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::unique_ptr<webview::View> view_;
  bool show_failure_logged_ = false;
  bool page_ready_ = false;
  std::vector<std::pair<std::string, Clock::time_point>> held_events_;
};

void Shell::OnMain(std::function<void(Shell&)> fn) {
  if (!running_.load()) return;
  struct Task {
    std::shared_ptr<Shell> shell;
    std::function<void(Shell&)> fn;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* t = static_cast<Task*>(p);
        if (t->shell->running_.load() && t->shell->window_ != nullptr) t->fn(*t->shell);
        return G_SOURCE_REMOVE;
      },
      new Task{shared_from_this(), std::move(fn)},
      [](gpointer p) { delete static_cast<Task*>(p); });
}

void Shell::Emit(std::string_view event) {
  if (bridge_) bridge_->Emit(event);
  OnMain([event = std::string(event), raised = Clock::now()](Shell& s) {
    s.DeliverEvent(event, raised);
  });
}

void Shell::DeliverEvent(const std::string& event, Clock::time_point raised) {
  if (!page_ready_) {
    if (held_events_.size() < kMaxHeldEvents) held_events_.emplace_back(event, raised);
    return;
  }
  std::string script =
      "window.__norvessaEmit && window.__norvessaEmit(" +
      json::Value(event).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  view_->RunScript(script);
}

void Shell::PageReady() {
  page_ready_ = true;
  auto held = std::move(held_events_);
  held_events_.clear();
  for (const auto& [event, raised] : held) {
    if (Clock::now() - raised < kHoldEvents) DeliverEvent(event, raised);
  }
}

Result<> Shell::OpenURL(std::string_view url) {
  if (auto r = CheckOpenableURL(url); !r) return r;
  std::string text(url);
  // The browser gets the user's environment, not the setting made for this process.
  GAppLaunchContext* launch = g_app_launch_context_new();
  for (const char* name : kEngineEnvWeSet) g_app_launch_context_unsetenv(launch, name);
  GError* err = nullptr;
  bool ok = g_app_info_launch_default_for_uri(text.c_str(), launch, &err);
  g_object_unref(launch);
  if (!ok) {
    Error e("shell: open url: " + std::string(err->message));
    g_error_free(err);
    return Fail(e);
  }
  return {};
}

Result<> Shell::Open() {
  loop_ = g_main_loop_new(nullptr, FALSE);
  BuildWindow();
  if (!options_.start_hidden) return Show();
  return {};
}

Result<> Shell::Start(const std::function<Bindings()>& bind) {
  // Nothing calls a binding before this: the page's requests are served by the loop, which has
  // not run yet, and the dev bridge starts below.
  bindings_ = std::make_shared<const Bindings>(bind());
  // A release build has no dev bridge: the option is never set there, and no code for it is in
  // the program.
  if constexpr (buildinfo::kDevBuild) {
    if (options_.dev_bridge) {
      auto bridge = internal::StartDevBridge(*options_.dev_bridge, bindings_, weak_from_this());
      if (!bridge) return Fail(bridge.error());
      bridge_ = std::move(*bridge);
    }
  }
  return {};
}

Result<> Shell::Show() {
  if (view_ == nullptr) {
    if (auto r = BuildView(); !r) return r;
    if (!options_.icon_name.empty())
      SetWindowIcon(GTK_WINDOW(window_), options_.icon_name, options_.icon_files);
    gtk_container_add(GTK_CONTAINER(window_), view_->widget());
    gtk_widget_show(view_->widget());
    view_->Load(kStartPage);
  }
  // The X server fills the window with this colour the moment it maps, before GTK's first
  // frame: a window shown late (after a hidden start) would otherwise map unpainted.
  if (options_.background.a != 0) {
    gtk_widget_realize(window_);
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    GdkRGBA bg{options_.background.r / 255.0, options_.background.g / 255.0,
               options_.background.b / 255.0, 1.0};
    gdk_window_set_background_rgba(gtk_widget_get_window(window_), &bg);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
  return {};
}

Result<> Shell::BuildView() {
  auto factory = OpenWebViewModule();
  if (!factory) return Fail(factory.error());
  webview::ViewSettings settings;
  settings.scheme = kScheme;
  settings.csp = internal::PageCSP();
  settings.scripts.push_back(internal::kWindowBridgeScript);
  for (const auto& extra : options_.extra_scripts) settings.scripts.push_back(extra);
  const Rgba& bg = options_.background;
  settings.background_r = bg.r;
  settings.background_g = bg.g;
  settings.background_b = bg.b;
  settings.background_a = bg.a;
  view_.reset((*factory)(webview::kInterfaceVersion, settings, *this));
  if (view_ == nullptr) return Fail("shell: window module: built for another version");
  return {};
}

void Shell::BuildWindow() {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* w = GTK_WINDOW(window_);
  gtk_window_set_title(w, options_.title.c_str());
  if (!options_.icon_theme_dir.empty())
    gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(),
                                      options_.icon_theme_dir.c_str());
  gtk_window_set_default_size(w, options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(w, options_.resizable);
  if (options_.background.a != 0) {
    const Rgba& c = options_.background;
    std::string css = "window { background-color: rgb(" + std::to_string(c.r) + "," +
                      std::to_string(c.g) + "," + std::to_string(c.b) + "); }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::OnDelete), this);
}

void Shell::ServeScheme(std::unique_ptr<webview::SchemeRequest> request) {
  std::string_view uri = request->uri();
  std::optional<std::string_view> path = request->path();
  if (uri.starts_with(kOrigin) && path && path->starts_with(kBridgePath))
    return ServeBridge(std::move(request), path->substr(strlen(kBridgePath)));

  std::optional<internal::Asset> asset;
  if (uri.starts_with(kOrigin) && path) asset = internal::FindAsset(*path);
  if (!asset) return request->Respond(404, "text/plain; charset=utf-8", "404 not found");
  // Assets are embedded in the program and live as long as it does: no copy.
  request->Respond(200, asset->content_type, asset->body, /*lasting=*/true);
}

// Bridge requests come only from this window's page (the view never leaves the program's origin)
// and only as the POSTs the bridge script sends; a load of the same address by an image, a link
// or a script is refused.
void Shell::ServeBridge(std::unique_ptr<webview::SchemeRequest> request, std::string_view what) {
  const bool from_page = request->FromView() && view_ != nullptr &&
                         view_->uri().starts_with(kOrigin) && request->method() == "POST";
  auto body = from_page ? request->ReadBody(kMaxBridgeBody) : std::nullopt;
  auto pending = std::make_unique<PendingReply>(PendingReply{std::move(request)});
  auto refuse = [&](std::string_view why) {
    pending->Answer(Fail(Error("shell: bridge: " + std::string(why))));
  };
  if (!from_page) return refuse("not a request of the page's bridge");
  if (!body) return refuse("request too large or unreadable");
  auto msg = json::Parse(*body);
  if (!msg || !msg->is_object()) return refuse("malformed message");
  if (what == "ready") {
    pending->Answer(json::Value(nullptr));
    PageReady();
    return;
  }
  if (what == "open") {
    const json::Value& url = (*msg)["url"];
    Result<> r = url.is_string() ? OpenURL(url.get_ref<const std::string&>())
                                 : Fail(Error("shell: open url: url must be a string"));
    pending->Answer(r ? Result<json::Value>(json::Value(nullptr)) : Fail(r.error()));
    return;
  }
  if (what != "call" || !(*msg)["name"].is_string()) return refuse("malformed message");
  HandleCall((*msg)["name"].get<std::string>(), (*msg)["args"], std::move(pending));
}

// The bridge answers only the embedded page; anything else is kept out of the view entirely.
bool Shell::MayNavigate(std::string_view uri, bool new_window) {
  return !new_window && uri.starts_with(kOrigin);
}

gboolean Shell::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  g_main_loop_quit(static_cast<Shell*>(data)->loop_);
  return TRUE;  // the window is destroyed by Finish, after the shutdown hook
}

void Shell::HandleCall(std::string name, json::Value args, std::unique_ptr<PendingReply> reply) {
  // std::function needs a copyable job; the reply itself moves through it once.
  auto holder = std::make_shared<std::unique_ptr<PendingReply>>(std::move(reply));
  tasks_.Submit(
      [self = shared_from_this(), name = std::move(name), args = std::move(args), holder] {
        Result<json::Value> result = self->bindings_->Call(name, args);
        // The reply is handed over whole so that it is answered and released on the main thread.
        struct Answer {
          std::shared_ptr<Shell> shell;
          std::unique_ptr<PendingReply> reply;
          Result<json::Value> result;
        };
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            [](gpointer p) -> gboolean {
              auto* a = static_cast<Answer*>(p);
              if (a->shell->running_.load()) a->reply->Answer(a->result);
              return G_SOURCE_REMOVE;
            },
            new Answer{self, std::move(*holder), std::move(result)},
            [](gpointer p) { delete static_cast<Answer*>(p); });
      });
}

// Ends promptly whatever calls are still running: they are not waited for, and what they hold
// stays alive until they end.
void Shell::Finish(const std::function<void()>& shutdown) {
  gtk_widget_hide(window_);
  ctx_.second();
  if (shutdown) shutdown();
  if (bridge_) bridge_->Stop();
  tasks_.Stop();
  running_.store(false);
  // The view first: it lets go of its signals while its widget still exists.
  view_.reset();
  gtk_widget_destroy(window_);
  window_ = nullptr;
  // Let answers queued by the last calls release their replies before the loop goes away.
  for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i)
    g_main_context_iteration(nullptr, FALSE);
  g_main_loop_unref(loop_);
  loop_ = nullptr;
}

}  // namespace

// GLib's default context is the one the shell's loop runs; work queued after the run has ended
// is never dispatched.
void PostToMainLoop(std::function<void()> fn) {
  using Fn = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<Fn*>(p))();
        return G_SOURCE_REMOVE;
      },
      new Fn(std::move(fn)), [](gpointer p) { delete static_cast<Fn*>(p); });
}

Result<> Run(const Options& options, std::function<Bindings()> bind,
             std::function<void(std::shared_ptr<Runtime>)> startup,
             std::function<void()> shutdown) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail("shell: cannot open display");
  auto shell = std::make_shared<Shell>(options);
  // A window that cannot be shown ends the run as one that has no display does.
  if (auto r = shell->Open(); !r) return r;
  if (auto r = shell->Start(bind); !r) {
    // A dev bridge is asked for by a developer or a test harness, which must not be left
    // talking to whatever else holds the address: the run ends with a status that says so.
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(kDevBridgeExitStatus);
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
  return {};
}

}  // namespace norvessa::shell
