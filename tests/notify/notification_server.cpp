// A notification server for the notify tests: owns org.freedesktop.Notifications on the
// session bus named by DBUS_SESSION_BUS_ADDRESS and prints "ready" once it does.
//   record  answers Notify and prints "notify\t<app>\t<summary>\t<body>" for each call
//   refuse  answers Notify with a D-Bus error
//   hang    never answers Notify (the caller waits until this process ends)
#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

// on_bus registers interfaces[0] of this XML, so this interface must stay first in the node;
// Notify's eight in-args must match the format string that on_call unpacks.
const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
  </interface>
</node>)";

// Set from argv[1]; any value other than "refuse" or "hang" behaves as "record".
const char* g_mode = "record";
// Pre-incremented on each recorded Notify, so the first reply carries id 1, the next 2.
guint32 g_next_id = 0;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (std::strcmp(method, "Notify") == 0) {
    if (std::strcmp(g_mode, "refuse") == 0) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.Notifications.Refused",
                                                 "notifications are switched off");
      return;
    }
    if (std::strcmp(g_mode, "hang") == 0) {
      // The extra reference keeps the invocation alive after this handler returns with no reply,
      // and "pending" tells the test that the call has arrived and is being held.
      g_object_ref(inv);  // kept unanswered on purpose
      std::printf("pending\n");
      std::fflush(stdout);
      return;
    }
    const gchar *app, *icon, *summary, *body;
    guint32 replaces;
    // The & forms borrow strings from params without copying; the nullptr targets discard actions,
    // hints and the timeout.
    g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                  nullptr, nullptr);
    // The fields are tab-separated, so the test can compare whole lines; a tab inside a summary or
    // body would shift the fields.
    std::printf("notify\t%s\t%s\t%s\n", app, summary, body);
    std::fflush(stdout);
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", ++g_next_id));
  } else if (std::strcmp(method, "GetCapabilities") == 0) {
    // The ^as conversion needs a null-terminated array.
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(inv, g_variant_new("(^as)", caps));
  } else if (std::strcmp(method, "GetServerInformation") == 0) {
    // Name, vendor, version and specification version, in the order the introspection lists them.
    g_dbus_method_invocation_return_value(inv, g_variant_new("(ssss)", "test", "test", "1", "1.2"));
  } else {
    // CloseNotification has no out-args, so an empty reply completes it.
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

const GDBusInterfaceVTable kVTable = {on_call, nullptr, nullptr, {}};

// Runs once the bus connection exists, before the name is acquired, so the object is in place by
// the time callers can reach the name.
void on_bus(GDBusConnection* conn, const gchar*, gpointer) {
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", info->interfaces[0],
                                    &kVTable, nullptr, nullptr, nullptr);
  // Releases only this function's reference; the registration keeps the interface info it uses.
  g_dbus_node_info_unref(info);
}

// "ready" is printed only after the name is owned, so a test that has read it can send Notify to
// this process.
void on_name(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar*, gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) g_mode = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, false);
  // REPLACE with ALLOW_REPLACEMENT lets a newly started server take the name from a running one,
  // which then gets on_lost.
  g_bus_own_name(
      G_BUS_TYPE_SESSION, "org.freedesktop.Notifications",
      GBusNameOwnerFlags(G_BUS_NAME_OWNER_FLAGS_ALLOW_REPLACEMENT | G_BUS_NAME_OWNER_FLAGS_REPLACE),
      on_bus, on_name, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  // The loop ends only when the name is lost, so reaching here means this process was replaced or
  // lost the bus.
  return 1;
}
