#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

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
#include "core/thread.h"
#include "shell/internal.h"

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
constexpr std::pair<const char*, const char*> kEngineEnv[] = {
    {"GDK_GL", "disable"},
    {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
    {"JSC_useJIT", "0"},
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

// Finishes a scheme request with `body` as its whole answer; takes the reference to `body`.
void Respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             GBytes* body) {
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(body)));
  g_bytes_unref(body);
  webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", internal::PageCSP().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

void Respond(WebKitURISchemeRequest* request, int status, std::string_view content_type,
             std::string_view text) {
  Respond(request, status, content_type, g_bytes_new(text.data(), text.size()));
}

// A page's pending bridge request. Created, answered and released on the main thread only.
struct PendingReply {
  WebKitURISchemeRequest* request;
  explicit PendingReply(WebKitURISchemeRequest* r)
      : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  ~PendingReply() { g_object_unref(request); }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  void Answer(const Result<json::Value>& result) {
    if (!result) {
      Respond(request, 400, "text/plain; charset=utf-8", result.error().message());
      return;
    }
    Respond(request, 200, "application/json",
            result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
};

// The request's body, at most kMaxBridgeBody bytes; nothing when it is larger or unreadable.
std::optional<std::string> ReadBody(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (body == nullptr) return std::string();
  std::string out;
  char buf[16384];
  bool ok = true;
  for (;;) {
    gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
    if (n < 0 || out.size() + size_t(n) > kMaxBridgeBody) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  g_object_unref(body);
  if (!ok) return std::nullopt;
  return out;
}

// Shared ownership keeps the shell, its bindings and its dev bridge alive for as long as any
// bound call still runs, so the run can end while calls hang; their answers are then dropped.
class Shell final : public Runtime, public std::enable_shared_from_this<Shell> {
 public:
  explicit Shell(const Options& options)
      : options_(options),
        ctx_(WithCancel(Context::Background())),
        tasks_(internal::kMaxConcurrentCalls) {}

  Context context() const override { return ctx_.first; }
  void ShowWindow() override {
    OnMain([](Shell& s) { s.Show(); });
  }
  void Unminimise() override {
    OnMain([](Shell& s) { gtk_window_deiconify(GTK_WINDOW(s.window_)); });
  }
  void Quit() override {
    OnMain([](Shell& s) { g_main_loop_quit(s.loop_); });
  }
  void Emit(std::string_view event) override;
  Result<> OpenURL(std::string_view url) override;

  Result<> Start(const std::function<Bindings()>& bind);
  void RunLoop() { g_main_loop_run(loop_); }
  void Finish(const std::function<void()>& shutdown);

 private:
  using Clock = std::chrono::steady_clock;

  // Queues `fn` on the GTK main loop; it is dropped once the run has ended. g_idle_add always
  // queues, unlike g_main_context_invoke, which would run GTK code on the caller's thread while
  // no loop owns the context.
  void OnMain(std::function<void(Shell&)> fn);

  // The first show builds the web view, so a program started hidden runs no web engine until
  // someone looks.
  void Show();
  void BuildView();
  void BuildWindow();
  void DeliverEvent(const std::string& event, Clock::time_point raised);
  void PageReady();
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer data);
  void ServeBridge(WebKitURISchemeRequest* request, std::string_view what);
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer);
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data);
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
  WebKitWebView* view_ = nullptr;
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
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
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

Result<> Shell::Start(const std::function<Bindings()>& bind) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  BuildWindow();
  if (!options_.start_hidden) Show();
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

void Shell::Show() {
  if (view_ == nullptr) {
    if (!options_.icon_name.empty())
      SetWindowIcon(GTK_WINDOW(window_), options_.icon_name, options_.icon_files);
    BuildView();
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));
    webkit_web_view_load_uri(view_, kStartPage);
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
}

void Shell::BuildView() {
  // Ephemeral: the page keeps nothing between runs, so nothing is written to disk for it.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  // One small page that never navigates: no caches of earlier pages or resources are worth
  // their memory.
  webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(web, kScheme, &Shell::ServeScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  auto add_script = [&](const char* source) {
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(internal::kWindowBridgeScript);
  for (const auto& extra : options_.extra_scripts) add_script(extra.c_str());

  // A small, mostly static page: composited GPU layers, WebGL and the back-forward cache cost
  // memory and start-up time and give it nothing.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);

  view_ =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                                   content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(web);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::OnPolicy), nullptr);
  g_signal_connect(view_, "load-changed", G_CALLBACK(&Shell::OnLoadChanged), this);
  if (options_.background.a != 0) {
    GdkRGBA bg{options_.background.r / 255.0, options_.background.g / 255.0,
               options_.background.b / 255.0, 1.0};
    webkit_web_view_set_background_color(view_, &bg);
  }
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

void Shell::ServeScheme(WebKitURISchemeRequest* request, gpointer data) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  std::string_view path = path_c != nullptr ? path_c : "";
  if (uri.starts_with(kOrigin) && path.starts_with(kBridgePath))
    return static_cast<Shell*>(data)->ServeBridge(request, path.substr(strlen(kBridgePath)));

  std::optional<internal::Asset> asset;
  if (uri.starts_with(kOrigin) && path_c != nullptr) asset = internal::FindAsset(path);
  if (!asset) return Respond(request, 404, "text/plain; charset=utf-8", "404 not found");
  // Assets are embedded in the program and live as long as it does: no copy.
  Respond(request, 200, asset->content_type,
          g_bytes_new_static(asset->body.data(), asset->body.size()));
}

// Bridge requests come only from this window's page (the view never leaves the program's origin)
// and only as the POSTs the bridge script sends; a load of the same address by an image, a link
// or a script is refused.
void Shell::ServeBridge(WebKitURISchemeRequest* request, std::string_view what) {
  auto pending = std::make_unique<PendingReply>(request);
  auto refuse = [&](std::string_view why) {
    pending->Answer(Fail(Error("shell: bridge: " + std::string(why))));
  };
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  const char* page = view_ != nullptr ? webkit_web_view_get_uri(view_) : nullptr;
  if (webkit_uri_scheme_request_get_web_view(request) != view_ || page == nullptr ||
      !std::string_view(page).starts_with(kOrigin) || method == nullptr ||
      std::string_view(method) != "POST")
    return refuse("not a request of the page's bridge");
  auto body = ReadBody(request);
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
gboolean Shell::OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                         WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && uri.starts_with(kOrigin))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// A new document has no bridge until its start-up script reports in; events wait until then.
void Shell::OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_STARTED) static_cast<Shell*>(data)->page_ready_ = false;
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
  gtk_widget_destroy(window_);
  window_ = nullptr;
  view_ = nullptr;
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
