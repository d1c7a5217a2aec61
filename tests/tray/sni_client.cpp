/*
 * Acts as a tray host for tests over GDBus. FindItem asks the watcher for its registered items,
 * takes the first one and reads its Menu, Title, IconName and IconThemePath properties. ReadMenu
 * fetches the whole dbusmenu layout with GetLayout and turns it into a MenuItem tree through
 * Parse, and Click sends AboutToShow followed by a "clicked" Event. Every request goes through
 * Call, on the one connection Bus opens on first use and keeps for the life of the process, with a
 * 5 s timeout. Failures are reported as text through the optional error pointer.
 */
#include "sni_client.h"

#include <gio/gio.h>

namespace norvessa::sni {
namespace {

constexpr char kWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuIface[] = "com.canonical.dbusmenu";

// The connection is cached in a static. A failed attempt leaves it null, so the next call tries
// again. The address comes from the environment at the first call, so DBUS_SESSION_BUS_ADDRESS
// must be set by then, and the message-bus flag makes the connection register on the bus.
GDBusConnection* Bus(std::string* error) {
  static GDBusConnection* conn = nullptr;
  if (conn) return conn;
  GError* err = nullptr;
  // A connection of our own: this process's default one may be busy with a GTK loop.
  gchar* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (addr) {
    conn = g_dbus_connection_new_for_address_sync(
        addr,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(addr);
  }
  // The error text is stored only when the caller passed a pointer.
  if (!conn && error) *error = err ? err->message : "no session bus";
  if (err) g_error_free(err);
  return conn;
}

// Returns the reply, which the caller must unref. The floating args variant is consumed by the
// call. When reply is given, the reply type is checked against it; otherwise any reply is
// accepted.
GVariant* Call(const std::string& dest, const std::string& path, const char* iface,
               const char* method, GVariant* args, const char* reply, std::string* error) {
  GDBusConnection* c = Bus(error);
  if (!c) return nullptr;
  GError* err = nullptr;
  GVariant* v = g_dbus_connection_call_sync(c, dest.c_str(), path.c_str(), iface, method, args,
                                            reply ? G_VARIANT_TYPE(reply) : nullptr,
                                            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
  if (!v && error) *error = std::string(method) + ": " + err->message;
  if (err) g_error_free(err);
  return v;
}

// Properties.Get wraps the value in "(v)". Strings and object paths such as Menu are read. Any
// other type yields an empty string, not nullopt; nullopt comes only from a failed call.
std::optional<std::string> Property(const std::string& dest, const std::string& path,
                                    const char* iface, const char* name, std::string* error) {
  GVariant* v = Call(dest, path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", iface, name), "(v)", error);
  if (!v) return std::nullopt;
  GVariant* inner = nullptr;
  g_variant_get(v, "(v)", &inner);
  std::string out;
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_STRING) ||
      g_variant_is_of_type(inner, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(inner, nullptr);
  g_variant_unref(inner);
  g_variant_unref(v);
  return out;
}

// A node is (i a{sv} av); "@" keeps the properties and children as variants for iteration. Keys
// not listed are ignored, and absent keys keep the MenuItem defaults, such as enabled true and
// toggleState -1.
MenuItem Parse(GVariant* node) {
  MenuItem m;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &m.id, &props, &children);
  GVariantIter it;
  const gchar* key;
  GVariant* val;
  g_variant_iter_init(&it, props);
  while (g_variant_iter_next(&it, "{&sv}", &key, &val)) {
    std::string k = key;
    if (k == "label") m.label = g_variant_get_string(val, nullptr);
    if (k == "enabled") m.enabled = g_variant_get_boolean(val);
    if (k == "visible") m.visible = g_variant_get_boolean(val);
    if (k == "toggle-type") m.toggleType = g_variant_get_string(val, nullptr);
    if (k == "toggle-state") m.toggleState = g_variant_get_int32(val);
    if (k == "type") m.type = g_variant_get_string(val, nullptr);
    g_variant_unref(val);
  }
  g_variant_iter_init(&it, children);
  GVariant* child;
  // Each "v" child unwraps to another (ia{sv}av) node, parsed recursively.
  while (g_variant_iter_next(&it, "v", &child)) {
    m.children.push_back(Parse(child));
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return m;
}

}  // namespace

// Only the first registered entry is used. Entries are "<bus name><object path>", so
// ":1.7/StatusNotifierItem" splits at its first "/" into ":1.7" and "/StatusNotifierItem".
std::optional<Item> FindItem(std::string* error) {
  GVariant* v =
      Call(kWatcher, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
           g_variant_new("(ss)", kWatcher, "RegisteredStatusNotifierItems"), "(v)", error);
  if (!v) return std::nullopt;
  GVariant* list = nullptr;
  g_variant_get(v, "(v)", &list);
  std::optional<std::string> first;
  if (g_variant_n_children(list) > 0) {
    const gchar* s = nullptr;
    // "&s" borrows from list, so the string is copied into first before list is released.
    g_variant_get_child(list, 0, "&s", &s);
    first = s;
  }
  g_variant_unref(list);
  g_variant_unref(v);
  if (!first) {
    if (error) *error = "no item registered";
    return std::nullopt;
  }
  Item item;
  size_t slash = first->find('/');
  item.service = first->substr(0, slash);
  item.path = first->substr(slash);
  // Menu is required. The properties read after it fall back to empty, although a failed read
  // still writes its message into error.
  auto menu = Property(item.service, item.path, kItemIface, "Menu", error);
  if (!menu) return std::nullopt;
  item.menu = *menu;
  item.title = Property(item.service, item.path, kItemIface, "Title", error).value_or("");
  item.iconName = Property(item.service, item.path, kItemIface, "IconName", error).value_or("");
  item.iconThemePath =
      Property(item.service, item.path, kItemIface, "IconThemePath", error).value_or("");
  return item;
}

// GetLayout(0, -1, names) asks for the root (0), every depth (-1), and only the properties Parse
// reads. The revision is read and ignored.
std::optional<MenuItem> ReadMenu(const Item& item, std::string* error) {
  const gchar* names[] = {"label",        "enabled", "visible", "toggle-type",
                          "toggle-state", "type",    nullptr};
  GVariant* v = Call(item.service, item.menu, kMenuIface, "GetLayout",
                     g_variant_new("(ii^as)", 0, -1, names), "(u(ia{sv}av))", error);
  if (!v) return std::nullopt;
  guint rev = 0;
  GVariant* layout = nullptr;
  g_variant_get(v, "(u@(ia{sv}av))", &rev, &layout);
  MenuItem root = Parse(layout);
  g_variant_unref(layout);
  g_variant_unref(v);
  return root;
}

// A pre-order search: the node itself is compared before its children. The pointer points into
// root and is valid while root lives.
const MenuItem* FindLabel(const MenuItem& root, const std::string& label) {
  if (root.label == label) return &root;
  for (const auto& c : root.children)
    if (const MenuItem* m = FindLabel(c, label)) return m;
  return nullptr;
}

// AboutToShow(0) is sent first so the menu is told it is about to be shown, and its reply is
// discarded. A failure at either step returns false.
bool Click(const Item& item, int id, std::string* error) {
  GVariant* shown = Call(item.service, item.menu, kMenuIface, "AboutToShow",
                         g_variant_new("(i)", 0), nullptr, error);
  if (!shown) return false;
  g_variant_unref(shown);
  GVariant* v =
      Call(item.service, item.menu, kMenuIface, "Event",
           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr, error);
  if (!v) return false;
  g_variant_unref(v);
  return true;
}

// children is always present, as an empty array for leaves.
nlohmann::json ToJson(const MenuItem& m) {
  nlohmann::json j = {{"id", m.id},
                      {"label", m.label},
                      {"enabled", m.enabled},
                      {"visible", m.visible},
                      {"type", m.type},
                      {"toggle_type", m.toggleType},
                      {"toggle_state", m.toggleState}};
  j["children"] = nlohmann::json::array();
  for (const auto& c : m.children) j["children"].push_back(ToJson(c));
  return j;
}

}  // namespace norvessa::sni
