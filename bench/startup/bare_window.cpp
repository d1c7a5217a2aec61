// The yardstick of the start-up benchmark: a bare GTK 3 + WebKitGTK window of the program's
// size and background showing a static page, with nothing else in the process. Flags choose
// the web view settings one by one, so each can be measured on its own:
//   --page=FILE          the page to show (loaded as HTML text)
//   --app-dir=DIR        instead, the program's own built page (DIR/index.html and its assets,
//                        served from disk by a scheme of this window), its bridge answered in
//                        the page by a script that knows two calls: the web engine's floor for
//                        the page itself, with nothing of the program behind it
//   --accel-off          no hardware acceleration (composited layers)
//   --viewer-cache       the document-viewer cache model
//   --no-page-cache      no back-forward page cache
//   --no-webgl           no WebGL
//   --no-gdk-gl          GTK looks for no OpenGL visuals (GDK_GL=disable)
//   --no-dmabuf          no DMA-BUF renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1)
//   --no-jit             the script interpreter only (JSC_useJIT=0)
//   --one-gc-marker      the script heap marked by one thread (JSC_numberOfGCMarkers=1)
//   --program-settings   all eight, as the program sets them
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct Flags {
  std::string page, app_dir;
  bool accel_off = false, viewer_cache = false, no_page_cache = false, no_webgl = false,
       no_gdk_gl = false, no_dmabuf = false, no_jit = false, one_gc_marker = false;
};

Flags Parse(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--page=", 0) == 0) f.page = a.substr(7);
    if (a.rfind("--app-dir=", 0) == 0) f.app_dir = a.substr(10);
    if (a == "--accel-off" || a == "--program-settings") f.accel_off = true;
    if (a == "--viewer-cache" || a == "--program-settings") f.viewer_cache = true;
    if (a == "--no-page-cache" || a == "--program-settings") f.no_page_cache = true;
    if (a == "--no-webgl" || a == "--program-settings") f.no_webgl = true;
    if (a == "--no-gdk-gl" || a == "--program-settings") f.no_gdk_gl = true;
    if (a == "--no-dmabuf" || a == "--program-settings") f.no_dmabuf = true;
    if (a == "--no-jit" || a == "--program-settings") f.no_jit = true;
    if (a == "--one-gc-marker" || a == "--program-settings") f.one_gc_marker = true;
  }
  return f;
}

// Stands in for the program's bridge: a signed-out account with the default settings, which is
// what the program answers on a first start, so the page shows the same sign-in screen.
constexpr char kStubBridge[] = R"JS(window.norvessa = {
  call: (name) => Promise.resolve(name === "IsLoggedIn" ? false
      : name === "GetSettings" ? {auto_launch: false, theme: "dark", minimize_to_tray_on_close: true}
      : null),
  on: () => () => {},
  off: () => {},
  openURL: () => Promise.resolve(),
};)JS";

const char* ContentType(const std::string& path) {
  if (path.ends_with(".html")) return "text/html";
  if (path.ends_with(".js")) return "text/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

// bench://app/PATH from the page folder; nothing outside it.
void ServeApp(WebKitURISchemeRequest* request, gpointer dir) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  gchar* text = nullptr;
  gsize size = 0;
  if (path.find("..") != std::string::npos ||
      !g_file_get_contents((static_cast<const char*>(dir) + path).c_str(), &text, &size, nullptr)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(text, gssize(size), g_free);
  webkit_uri_scheme_request_finish(request, stream, gint64(size), ContentType(path));
  g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
  Flags f = Parse(argc, argv);
  if (f.no_gdk_gl) g_setenv("GDK_GL", "disable", TRUE);
  if (f.no_dmabuf) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  if (f.no_jit) g_setenv("JSC_useJIT", "0", TRUE);
  if (f.one_gc_marker) g_setenv("JSC_numberOfGCMarkers", "1", TRUE);
  gtk_init(&argc, &argv);
  gchar* html = nullptr;
  if (f.app_dir.empty() &&
      (f.page.empty() || !g_file_get_contents(f.page.c_str(), &html, nullptr, nullptr))) {
    std::fprintf(stderr, "bare window: cannot read --page\n");
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Norvessa");
  gtk_window_set_default_size(GTK_WINDOW(window), 420, 640);
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, "window { background-color: rgb(12,13,16); }", -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  WebKitWebContext* web = webkit_web_context_new_ephemeral();
  if (f.viewer_cache) webkit_web_context_set_cache_model(web, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  WebKitSettings* settings = webkit_settings_new();
  if (f.accel_off)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (f.no_page_cache) webkit_settings_set_enable_page_cache(settings, FALSE);
  if (f.no_webgl) webkit_settings_set_enable_webgl(settings, FALSE);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (!f.app_dir.empty()) {
    webkit_web_context_register_uri_scheme(web, "bench", ServeApp, f.app_dir.data(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bench");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bench");
    WebKitUserScript* script =
        webkit_user_script_new(kStubBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "user-content-manager",
                              content, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(web);
  g_object_unref(content);
  GdkRGBA bg{12 / 255.0, 13 / 255.0, 16 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (f.app_dir.empty()) {
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "bench://page/");
    g_free(html);
  } else {
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bench://app/index.html");
  }
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
