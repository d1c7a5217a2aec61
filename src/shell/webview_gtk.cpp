// The window's web view over WebKitGTK: the module norvessa-webview.so, which the shell opens
// at the window's first show (shell/webview.h). It carries the engine's requests and signals to
// the shell's Host and decides nothing itself.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/webview.h"

namespace norvessa::shell::webview {
namespace {

// Where the context's scheme handler finds the view. The context may outlive the view (and
// answer a last request after it): the view's end clears it, the context's end frees it.
struct Route {
  // Cleared by the view's destructor; while null, scheme requests get a 503 and every navigation
  // is ignored.
  Host* host = nullptr;
  // Set once the view exists and cleared with it; a request counts as from the view only when its
  // view matches this.
  WebKitWebView* view = nullptr;
  std::string csp;
};

// Holds its own reference on the engine's request, so it can be answered after OnScheme has
// returned.
class EngineRequest final : public SchemeRequest {
 public:
  // The origin check and the policy are taken now, so clearing the route later changes neither for
  // this request.
  EngineRequest(WebKitURISchemeRequest* request, const Route& route)
      : request_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request))),
        from_view_(route.view != nullptr &&
                   webkit_uri_scheme_request_get_web_view(request) == route.view),
        csp_(route.csp) {}
  ~EngineRequest() override { g_object_unref(request_); }
  EngineRequest(const EngineRequest&) = delete;
  EngineRequest& operator=(const EngineRequest&) = delete;

  std::string_view uri() const override { return webkit_uri_scheme_request_get_uri(request_); }
  std::optional<std::string_view> path() const override {
    const char* p = webkit_uri_scheme_request_get_path(request_);
    if (p == nullptr) return std::nullopt;
    return std::string_view(p);
  }
  std::string_view method() const override {
    const char* m = webkit_uri_scheme_request_get_http_method(request_);
    return m != nullptr ? m : "";
  }
  bool FromView() const override { return from_view_; }

  // Reads the body synchronously in 16384-byte chunks to end of stream. No body stream gives an
  // empty string; a read error or a total over `max` gives nothing. With max 20000, a 30000-byte
  // body fails on the second read, as 16384 + 13616 > 20000, while a body of exactly `max` bytes
  // passes because the final zero-length read adds nothing.
  std::optional<std::string> ReadBody(size_t max) override {
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request_);
    if (body == nullptr) return std::string();
    std::string out;
    char buf[16384];
    bool ok = true;
    for (;;) {
      gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
      if (n < 0 || out.size() + size_t(n) > max) {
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

  void Respond(int status, std::string_view content_type, std::string_view body,
               bool lasting) override {
    // Only the first answer reaches the engine; later calls return at once.
    if (answered_) return;
    answered_ = true;
    // A lasting body is wrapped without a copy, so its bytes must outlive the response; any other
    // body is copied.
    GBytes* bytes = lasting ? g_bytes_new_static(body.data(), body.size())
                            : g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(bytes)));
    // The memory stream keeps its own reference to the bytes, so this one can go.
    g_bytes_unref(bytes);
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(content_type).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Every answer, the 503 included, carries the route's Content-Security-Policy.
    soup_message_headers_append(headers, "Content-Security-Policy", csp_.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request_, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

 private:
  WebKitURISchemeRequest* request_;
  bool from_view_;
  std::string csp_;
  bool answered_ = false;
};

// One web view with its own ephemeral context; scheme requests, navigation decisions and load
// starts reach the Host through a Route shared with that context.
class EngineView final : public View {
 public:
  EngineView(const ViewSettings& settings, Host& host)
      : route_(new Route{&host, nullptr, settings.csp}) {
    // Ephemeral: the page keeps nothing between runs, so nothing is written to disk for it.
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    // One small page that never navigates: no caches of earlier pages or resources are worth
    // their memory.
    webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    // The context owns route_ from here: the destroy callback deletes it when the context ends,
    // which may be after this view.
    webkit_web_context_register_uri_scheme(web, settings.scheme.c_str(), &EngineView::OnScheme,
                                           route_,
                                           [](gpointer p) { delete static_cast<Route*>(p); });
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, settings.scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, settings.scheme.c_str());

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    for (const auto& source : settings.scripts) {
      // Top frame only, at document start, in the order of settings.scripts.
      WebKitUserScript* script =
          webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }

    // A small, mostly static page: composited GPU layers, WebGL and the back-forward cache cost
    // memory and start-up time and give it nothing.
    WebKitSettings* engine = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(engine,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(engine, FALSE);
    webkit_settings_set_enable_webgl(engine, FALSE);

    // The view keeps its own references on the context, content manager and settings, which is why
    // the local ones are released just below.
    view_ =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                     "user-content-manager", content, "settings", engine, nullptr));
    // Held until this object ends, whether or not the window has destroyed the widget by then.
    g_object_ref_sink(view_);
    g_object_unref(engine);
    g_object_unref(web);
    g_object_unref(content);
    // Set only once the view exists, so no earlier request can count as from it.
    route_->view = view_;
    // Both handlers get the route, not this object, so the destructor can disconnect them all at
    // once by that data.
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&EngineView::OnPolicy), route_);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&EngineView::OnLoadChanged), route_);
    // Any nonzero alpha paints fully opaque, as alpha is forced to 1.0; a background of 12, 13, 16
    // becomes about 0.047, 0.051, 0.063.
    if (settings.background_a != 0) {
      GdkRGBA bg{settings.background_r / 255.0, settings.background_g / 255.0,
                 settings.background_b / 255.0, 1.0};
      webkit_web_view_set_background_color(view_, &bg);
    }
  }

  // Disconnects first so no signal reaches the route during teardown, then clears it so a context
  // outliving the view answers later requests with 503 and calls no Host.
  ~EngineView() override {
    g_signal_handlers_disconnect_by_data(view_, route_);
    route_->host = nullptr;
    route_->view = nullptr;
    // Drops the reference taken by g_object_ref_sink.
    g_object_unref(view_);
  }
  EngineView(const EngineView&) = delete;
  EngineView& operator=(const EngineView&) = delete;

  GtkWidget* widget() override { return GTK_WIDGET(view_); }
  std::string uri() const override {
    const char* u = webkit_web_view_get_uri(view_);
    return u != nullptr ? u : "";
  }
  void Load(std::string_view uri) override {
    webkit_web_view_load_uri(view_, std::string(uri).c_str());
  }
  void RunScript(std::string_view script) override {
    // The length is passed, so the script needs no terminating NUL; with no callback its result
    // and any error are discarded.
    webkit_web_view_evaluate_javascript(view_, script.data(), gssize(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  }

 private:
  // Every request is wrapped first, so one arriving after the view has ended is still answered,
  // with a lasting 503 "gone".
  static void OnScheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* route = static_cast<Route*>(data);
    auto r = std::make_unique<EngineRequest>(request, *route);
    if (route->host == nullptr) return r->Respond(503, "text/plain; charset=utf-8", "gone", true);
    route->host->ServeScheme(std::move(r));
  }

  static gboolean OnPolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) {
    auto* route = static_cast<Route*>(data);
    // Other decisions, such as responses, return FALSE and are left to the engine's default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
      return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // A missing address is passed as empty. Approval returns FALSE so the engine carries on by
    // default; otherwise, including when there is no Host, the step is ignored and TRUE marks it
    // handled.
    if (route->host != nullptr &&
        route->host->MayNavigate(uri != nullptr ? uri : "",
                                 type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION))
      return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* route = static_cast<Route*>(data);
    // Only the start of a load is reported; finished and committed stages are not.
    if (event == WEBKIT_LOAD_STARTED && route->host != nullptr) route->host->LoadStarted();
  }

  Route* route_;  // freed with the web context
  WebKitWebView* view_ = nullptr;
};

}  // namespace
}  // namespace norvessa::shell::webview

// The module's one exported name.
extern "C" __attribute__((visibility("default"))) norvessa::shell::webview::View*
norvessa_webview_new(uint32_t version, const norvessa::shell::webview::ViewSettings& settings,
                     norvessa::shell::webview::Host& host) {
  using namespace norvessa::shell::webview;
  // Fails the build if this function's type drifts from NewViewFn, the type the shell looks it up
  // as.
  static_assert(std::is_same_v<decltype(&norvessa_webview_new), NewViewFn>);
  // A caller built for another interface version gets no view, as their C++ types may differ.
  if (version != kInterfaceVersion) return nullptr;
  return new EngineView(settings, host);
}
