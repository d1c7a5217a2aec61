#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>

#include "shell/internal.h"

namespace norvessa::shell {

namespace internal {

// Defines window.norvessa over the message handler with reply. Messages are JSON texts so that
// the C++ side decodes every argument with the same rules as the dev bridge.
const char kWindowBridgeScript[] = R"JS((() => {
  if (window.norvessa) return;
  const handlers = new Map();
  const post = (msg) => window.webkit.messageHandlers.norvessa.postMessage(JSON.stringify(msg));
  Object.defineProperty(window, "__norvessaEmit", {value: (name) => {
    for (const fn of [...(handlers.get(name) || [])]) {
      try { fn(); } catch (err) { console.error(err); }
    }
  }});
  window.norvessa = {
    call: (name, ...args) => post({type: "call", name, args}).then((text) => JSON.parse(text)),
    on(event, fn) {
      if (!handlers.has(event)) handlers.set(event, []);
      handlers.get(event).push(fn);
      return () => { const l = handlers.get(event); if (l) l.splice(l.indexOf(fn) >>> 0, 1); };
    },
    off(event) { handlers.delete(event); },
    openURL: (url) => post({type: "open", url: String(url)}).then(() => undefined),
  };
})();)JS";

}  // namespace internal

namespace {

using internal::WorkerPool;

constexpr char kScheme[] = "norvessa";
constexpr char kOrigin[] = "norvessa://app/";
constexpr char kStartPage[] = "norvessa://app/index.html";
constexpr size_t kWorkers = 4;
constexpr size_t kMaxQueuedCalls = 64;

// A page's pending reply. Created, answered and released on the main thread only.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* jsc;
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), jsc(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(jsc);
  }
  void Answer(const Result<json::Value>& result) {
    if (!result) {
      webkit_script_message_reply_return_error_message(reply, result.error().message().c_str());
      return;
    }
    std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_string(jsc, text.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

class Shell final : public Runtime, public std::enable_shared_from_this<Shell> {
 public:
  Shell(const Options& options, const Bindings& bindings)
      : options_(options),
        bindings_(bindings),
        ctx_(WithCancel(Context::Background())),
        pool_(kWorkers, kMaxQueuedCalls) {}

  Context context() const override { return ctx_.first; }
  void ShowWindow() override {
    OnMain([](Shell& s) {
      gtk_widget_show(s.window_);
      gtk_window_present(GTK_WINDOW(s.window_));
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

  Result<> Start();
  void RunLoop() { g_main_loop_run(loop_); }
  void Finish(const std::function<void()>& shutdown);

 private:
  // Queues `fn` on the GTK main loop; it is dropped once the run has ended. g_idle_add always
  // queues, unlike g_main_context_invoke, which would run GTK code on the caller's thread while
  // no loop owns the context.
  void OnMain(std::function<void(Shell&)> fn);

  void BuildView();
  void BuildWindow();
  static void ServeScheme(WebKitURISchemeRequest* request, gpointer data);
  static gboolean OnMessage(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer data);
  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer data);
  void HandleCall(std::string name, json::Value args, std::unique_ptr<PendingReply> reply);

  Options options_;
  const Bindings& bindings_;
  std::pair<Context, CancelFunc> ctx_;
  WorkerPool pool_;
  std::unique_ptr<internal::DevBridge> bridge_;
  std::atomic<bool> running_{true};
  // Main-thread state.
  GMainLoop* loop_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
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
  std::string script = "window.__norvessaEmit && window.__norvessaEmit(" +
                       json::Value(std::string(event))
                           .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                       ")";
  OnMain([script = std::move(script)](Shell& s) {
    webkit_web_view_evaluate_javascript(s.view_, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

Result<> Shell::OpenURL(std::string_view url) {
  if (auto r = CheckOpenableURL(url); !r) return r;
  std::string text(url);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &err)) {
    Error e("shell: open url: " + std::string(err->message));
    g_error_free(err);
    return Fail(e);
  }
  return {};
}

Result<> Shell::Start() {
  if (options_.dev_bridge) {
    auto bridge = internal::StartDevBridge(*options_.dev_bridge, bindings_, *this);
    if (!bridge) return Fail(bridge.error());
    bridge_ = std::move(*bridge);
  }
  loop_ = g_main_loop_new(nullptr, FALSE);
  BuildView();
  BuildWindow();
  webkit_web_view_load_uri(view_, kStartPage);
  return {};
}

void Shell::BuildView() {
  // Ephemeral: the page keeps nothing between runs, so nothing is written to disk for it.
  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web, kScheme, &Shell::ServeScheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "norvessa",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::norvessa",
                   G_CALLBACK(&Shell::OnMessage), this);
  auto add_script = [&](const char* source) {
    WebKitUserScript* script =
        webkit_user_script_new(source, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  };
  add_script(internal::kWindowBridgeScript);
  for (const auto& extra : options_.extra_scripts) add_script(extra.c_str());

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                       "user-content-manager", content, nullptr));
  g_object_unref(web);
  g_object_unref(content);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&Shell::OnPolicy), nullptr);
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
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&Shell::OnDelete), this);
  if (!options_.start_hidden) gtk_widget_show(window_);
}

void Shell::ServeScheme(WebKitURISchemeRequest* request, gpointer) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<internal::Asset> asset;
  if (uri.starts_with(kOrigin) && path != nullptr) asset = internal::FindAsset(path);

  static constexpr std::string_view kNotFound = "404 not found";
  std::string_view body = asset ? asset->body : kNotFound;
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), body.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, body.size());
  webkit_uri_scheme_response_set_status(response, asset ? 200 : 404, nullptr);
  webkit_uri_scheme_response_set_content_type(
      response, asset ? std::string(asset->content_type).c_str() : "text/plain; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", internal::PageCSP().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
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

gboolean Shell::OnDelete(GtkWidget*, GdkEvent*, gpointer data) {
  g_main_loop_quit(static_cast<Shell*>(data)->loop_);
  return TRUE;  // the window is destroyed by Finish, after the shutdown hook
}

gboolean Shell::OnMessage(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<Shell*>(data);
  auto pending = std::make_unique<PendingReply>(reply, jsc_value_get_context(value));
  auto refuse = [&](std::string_view why) {
    pending->Answer(Fail(Error("shell: bridge: " + std::string(why))));
    return TRUE;
  };
  if (!jsc_value_is_string(value)) return refuse("message must be a JSON text");
  char* raw = jsc_value_to_string(value);
  auto msg = json::Parse(raw);
  g_free(raw);
  if (!msg || !msg->is_object() || !msg->contains("type") || !(*msg)["type"].is_string())
    return refuse("malformed message");
  const std::string& type = (*msg)["type"].get_ref<const std::string&>();
  if (type == "open") {
    const json::Value& url = (*msg)["url"];
    Result<> r = url.is_string() ? self->OpenURL(url.get_ref<const std::string&>())
                                 : Fail(Error("shell: open url: url must be a string"));
    pending->Answer(r ? Result<json::Value>(json::Value(nullptr)) : Fail(r.error()));
    return TRUE;
  }
  if (type != "call" || !(*msg)["name"].is_string()) return refuse("malformed message");
  self->HandleCall((*msg)["name"].get<std::string>(), (*msg)["args"], std::move(pending));
  return TRUE;
}

void Shell::HandleCall(std::string name, json::Value args, std::unique_ptr<PendingReply> reply) {
  auto holder = std::make_shared<std::unique_ptr<PendingReply>>(std::move(reply));
  auto job = [this, self = shared_from_this(), name = std::move(name), args = std::move(args),
              holder]() mutable {
    Result<json::Value> result = bindings_.Call(name, args);
    // The reply is handed over whole so that it is released on the main thread, never here.
    struct Answer {
      std::unique_ptr<PendingReply> reply;
      Result<json::Value> result;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* a = static_cast<Answer*>(p);
          a->reply->Answer(a->result);
          return G_SOURCE_REMOVE;
        },
        new Answer{std::move(*holder), std::move(result)},
        [](gpointer p) { delete static_cast<Answer*>(p); });
  };
  if (!pool_.Submit(std::move(job)) && *holder) {
    (*holder)->Answer(Fail(Error("shell: bridge: too many calls in progress")));
  }
}

void Shell::Finish(const std::function<void()>& shutdown) {
  ctx_.second();
  if (shutdown) shutdown();
  if (bridge_) bridge_->Stop();
  pool_.Stop();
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

Result<> Run(const Options& options, const Bindings& bindings,
             std::function<void(std::shared_ptr<Runtime>)> startup,
             std::function<void()> shutdown) {
  if (!gtk_init_check(nullptr, nullptr)) return Fail("shell: cannot open display");
  auto shell = std::make_shared<Shell>(options, bindings);
  if (auto r = shell->Start(); !r) return r;
  std::thread starter;
  if (startup) starter = std::thread([startup = std::move(startup), shell] { startup(shell); });
  shell->RunLoop();
  shell->Finish(shutdown);
  if (starter.joinable()) starter.join();
  return {};
}

}  // namespace norvessa::shell
