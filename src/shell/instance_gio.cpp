// One instance per session over GApplication's name on the session bus. The second launch asks
// the first to activate, which shows its window, and ends.
#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "core/buildinfo.h"
#include "shell/internal.h"

namespace norvessa::shell {

namespace {

constexpr char kInstanceId[] = "org.norvessa.Norvessa";

std::mutex activation_mu;
std::function<void()> activation_handler;
GApplication* primary = nullptr;  // held for the life of the process once claimed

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

// Without an address GIO would try to start a bus of its own (autolaunch), which outlives us.
bool SessionBusReachable() {
  if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a != nullptr && *a != '\0')
    return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return false;
  std::string socket = std::string(runtime) + "/bus";
  return g_file_test(socket.c_str(), G_FILE_TEST_EXISTS);
}

// The program's own arguments, read back from the kernel so that the one-line entry point needs
// to pass nothing: "--silent" or "--silent=..." anywhere after the program's name.
bool StartedSilent() {
  gchar* raw = nullptr;
  gsize size = 0;
  if (!g_file_get_contents("/proc/self/cmdline", &raw, &size, nullptr)) return false;
  std::string_view all(raw, size);
  bool silent = false;
  bool first = true;
  while (!all.empty()) {
    auto end = all.find('\0');
    std::string_view arg = all.substr(0, end);
    if (!first && (arg == "--silent" || arg.starts_with("--silent="))) silent = true;
    first = false;
    if (end == std::string_view::npos) break;
    all.remove_prefix(end + 1);
  }
  g_free(raw);
  return silent;
}

void OnActivate(GApplication*, gpointer) {
  std::function<void()> fn;
  {
    std::lock_guard lock(activation_mu);
    fn = activation_handler;
  }
  if (fn) fn();
}

}  // namespace

namespace internal {

void SetActivationHandler(std::function<void()> fn) {
  std::lock_guard lock(activation_mu);
  activation_handler = std::move(fn);
}

}  // namespace internal

bool ActivateRunningInstance() { return ActivateRunningInstance(!StartedSilent()); }

bool ActivateRunningInstance(bool show_window) {
  if (primary != nullptr || !SessionBusReachable()) return false;
  std::string id = InstanceId();
  GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(app, "activate", G_CALLBACK(&OnActivate), nullptr);
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    g_error_free(err);
    g_object_unref(app);
    return false;
  }
  if (!g_application_get_is_remote(app)) {
    // Activations are answered on the main loop, which Run drives.
    primary = app;
    return false;
  }
  if (show_window) {
    g_application_activate(app);
    // The request is sent without waiting for a reply; make sure it has left before we end.
    if (GDBusConnection* bus = g_application_get_dbus_connection(app))
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  g_object_unref(app);
  return true;
}

}  // namespace norvessa::shell
