// The yardstick of the start-up benchmark: a bare GTK 3 + WebKitGTK window of the program's
// size and background showing a static page, with nothing else in the process. Flags choose
// the web view settings one by one, so each can be measured on its own:
//   --page=FILE          the page to show (loaded as HTML text)
//   --accel-off          no hardware acceleration (composited layers)
//   --viewer-cache       the document-viewer cache model
//   --no-page-cache      no back-forward page cache
//   --no-webgl           no WebGL
//   --no-gdk-gl          GTK looks for no OpenGL visuals (GDK_GL=disable)
//   --no-dmabuf          no DMA-BUF renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1)
//   --no-jit             the script interpreter only (JSC_useJIT=0)
//   --program-settings   all seven, as the program sets them
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

namespace {

struct Flags {
  std::string page;
  bool accel_off = false, viewer_cache = false, no_page_cache = false, no_webgl = false,
       no_gdk_gl = false, no_dmabuf = false, no_jit = false;
};

Flags Parse(int argc, char** argv) {
  Flags f;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--page=", 0) == 0) f.page = a.substr(7);
    if (a == "--accel-off" || a == "--program-settings") f.accel_off = true;
    if (a == "--viewer-cache" || a == "--program-settings") f.viewer_cache = true;
    if (a == "--no-page-cache" || a == "--program-settings") f.no_page_cache = true;
    if (a == "--no-webgl" || a == "--program-settings") f.no_webgl = true;
    if (a == "--no-gdk-gl" || a == "--program-settings") f.no_gdk_gl = true;
    if (a == "--no-dmabuf" || a == "--program-settings") f.no_dmabuf = true;
    if (a == "--no-jit" || a == "--program-settings") f.no_jit = true;
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  Flags f = Parse(argc, argv);
  if (f.no_gdk_gl) g_setenv("GDK_GL", "disable", TRUE);
  if (f.no_dmabuf) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  if (f.no_jit) g_setenv("JSC_useJIT", "0", TRUE);
  gtk_init(&argc, &argv);
  gchar* html = nullptr;
  if (f.page.empty() || !g_file_get_contents(f.page.c_str(), &html, nullptr, nullptr)) {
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
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web, "settings", settings, nullptr));
  g_object_unref(settings);
  g_object_unref(web);
  GdkRGBA bg{12 / 255.0, 13 / 255.0, 16 / 255.0, 1.0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &bg);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html, "bench://page/");
  g_free(html);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
