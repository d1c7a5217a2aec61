// A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the session bus named
// by DBUS_SESSION_BUS_ADDRESS, reports a host as present (so that items publish themselves over
// D-Bus instead of falling back to an XEmbed icon), keeps the registered items and drops those
// whose owner leaves the bus. Prints "ready" once it owns the name, then "registered <item>" and
// "unregistered <item>" lines, where <item> is "<bus name><object path>".
#include <gio/gio.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace {

const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr char kPath[] = "/StatusNotifierWatcher";
constexpr char kIface[] = "org.kde.StatusNotifierWatcher";

GDBusConnection* g_conn = nullptr;
std::map<std::string, guint> g_items;  // item -> watch of its owner's name

void Emit(const char* signal, const std::string& item) {
  g_dbus_connection_emit_signal(g_conn, nullptr, kPath, kIface, signal,
                                g_variant_new("(s)", item.c_str()), nullptr);
  std::printf(
      "%s %s\n",
      std::strcmp(signal, "StatusNotifierItemRegistered") == 0 ? "registered" : "unregistered",
      item.c_str());
  std::fflush(stdout);
}

void OnOwnerGone(GDBusConnection*, const gchar* name, gpointer) {
  for (auto it = g_items.begin(); it != g_items.end();) {
    if (it->first.starts_with(name) && it->first.size() > std::strlen(name) &&
        it->first[std::strlen(name)] == '/') {
      g_bus_unwatch_name(it->second);
      std::string item = it->first;
      it = g_items.erase(it);
      Emit("StatusNotifierItemUnregistered", item);
    } else {
      ++it;
    }
  }
}

void OnCall(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    // Either an object path on the caller's connection or a bus name (default path).
    std::string item =
        arg[0] == '/' ? std::string(sender) + arg : std::string(arg) + "/StatusNotifierItem";
    std::string owner = arg[0] == '/' ? sender : arg;
    if (!g_items.contains(item)) {
      g_items[item] =
          g_bus_watch_name_on_connection(g_conn, owner.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
                                         nullptr, OnOwnerGone, nullptr, nullptr);
      Emit("StatusNotifierItemRegistered", item);
    }
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

GVariant* OnGet(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* prop,
                GError**, gpointer) {
  if (std::strcmp(prop, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& [item, watch] : g_items) g_variant_builder_add(&b, "s", item.c_str());
    return g_variant_builder_end(&b);
  }
  if (std::strcmp(prop, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

}  // namespace

int main() {
  GError* err = nullptr;
  g_conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!g_conn) {
    std::fprintf(stderr, "sni_watcher: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  static const GDBusInterfaceVTable vtable = {OnCall, OnGet, nullptr, {}};
  g_dbus_connection_register_object(g_conn, kPath, info->interfaces[0], &vtable, nullptr, nullptr,
                                    nullptr);
  g_bus_own_name_on_connection(
      g_conn, kIface, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        std::fprintf(stderr, "sni_watcher: lost the watcher name\n");
        std::exit(1);
      },
      nullptr, nullptr);
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
}
