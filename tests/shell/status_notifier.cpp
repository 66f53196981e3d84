/*
 * Plays the desktop's part for tray icons in two halves. The watcher half runs a GLib main loop on
 * its own thread, answers registrations there and passes each one through the reports to the test
 * thread waiting in wait_item(). The menu half consists of blocking D-Bus calls made on the
 * caller's connection: the item leads to its menu path, the path to the entries, and an entry's id
 * to a click. A watcher has to exist before the icon under test, and the item it returns is what
 * the menu calls are addressed to.
 */
#include "shell/status_notifier.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace quillmarsh::test {
namespace {

// GDBus dispatches by this description, so its signatures must agree with what on_call unpacks and
// on_property returns.
constexpr const char* WATCHER_XML = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

}  // namespace

// Waits for the name to be owned, so that an icon created after the constructor finds a watcher.
// The report is sent from inside the running loop, which means loop_ is set by then and the
// destructor's quit has a loop to end.
StubWatcher::StubWatcher() {
  thread_ = std::thread([this] { run(); });
  reports_.wait("owned", 20s);
}

StubWatcher::~StubWatcher() {
  g_main_loop_quit(loop_);
  // The thread uses loop_ and reports_ through this object, so it has to finish before the members
  // are destroyed.
  thread_.join();
}

Item StubWatcher::wait_item() {
  // The indicator registers once its own bus connection and watcher proxy are
  // up: on a loaded machine that can take a while.
  auto item = reports_.wait("item", 120s);
  // Without a registration in time the item stays empty, and callers test bus_name for that.
  if (!item.is_object()) return {};
  return Item{item.value("bus", ""), item.value("path", "")};
}

void StubWatcher::run() {
  GMainContext* context = g_main_context_new();
  // GDBus delivers object calls and name callbacks to the context that is the thread's default
  // when they are registered, so this push must come before both registrations.
  g_main_context_push_thread_default(context);
  loop_ = g_main_loop_new(context, FALSE);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // A connection opened by address is private, unlike the shared one from g_bus_get_sync, so the
  // watcher gets a unique name of its own even within the same process.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(WATCHER_XML, nullptr);
  static const GDBusInterfaceVTable vtable = {&StubWatcher::on_call, &StubWatcher::on_property, nullptr, {}};
  // The object is exported before the name is requested, so whoever sees the name appear can
  // already call it.
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr, nullptr);
  const guint owner = g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer self) { static_cast<StubWatcher*>(self)->reports_.put("owned", true); },
      nullptr, this, nullptr);
  // Blocks until the destructor quits the loop; the lines after it release everything on this same
  // thread.
  g_main_loop_run(loop_);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  g_main_loop_unref(loop_);
  g_main_context_pop_thread_default(context);
  g_main_context_unref(context);
}

void StubWatcher::on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<StubWatcher*>(data);
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    // "&s" borrows the string from the parameters without copying, so it must not be freed and is
    // copied into the report before the reply.
    g_variant_get(parameters, "(&s)", &service);
    // An item names its object path (on its own connection) or its bus name.
    const bool is_path = service[0] == '/';
    // With sender ":1.7", the service "/a/b" gives bus ":1.7" and path "/a/b", while the service
    // ":1.9" gives bus ":1.9" and the default path.
    self->reports_.put("item", Json{{"bus", is_path ? sender : service},
                                    {"path", is_path ? service : "/StatusNotifierItem"}});
  }
  // Every method gets an empty reply, host registration included, so the caller's call completes
  // instead of timing out.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StubWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                   GError**, gpointer) {
  const std::string_view property(name);
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // What remains is the item list, which is reported empty even after icons have registered.
  return g_variant_new_strv(nullptr, 0);
}

GVariant* call(GDBusConnection* bus, const Item& item, const char* path, const char* interface, const char* method,
               GVariant* parameters) {
  GError* error = nullptr;
  // Consumes the floating parameters and blocks for up to five seconds. The caller owns a non-null
  // answer and must unref it.
  GVariant* answer = g_dbus_connection_call_sync(bus, item.bus_name.c_str(), path, interface, method, parameters,
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  return answer;
}

std::vector<MenuEntry> menu_entries(GDBusConnection* bus, const Item& item, const std::string& menu) {
  std::vector<MenuEntry> entries;
  // The item is registered before its menu object is exported: wait for the
  // menu to exist rather than take its absence for an answer.
  GVariant* layout = nullptr;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    GError* error = nullptr;
    // Asks for the whole tree from the root (0), at unlimited depth (-1), with no property filter.
    // The arguments are built anew on each try because the call consumes them.
    layout = g_dbus_connection_call_sync(bus, item.bus_name.c_str(), menu.c_str(), "com.canonical.dbusmenu",
                                         "GetLayout", g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                                         nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!error) break;
    // Only these two errors can mean that the menu isn't exported yet; others, a timeout included,
    // fail the test at once.
    const bool not_yet = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT);
    if (!not_yet || std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "GetLayout: " << error->message;
      g_error_free(error);
      return entries;
    }
    g_error_free(error);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  guint revision = 0;
  GVariant* root = nullptr;
  g_variant_get(layout, "(u@(ia{sv}av))", &revision, &root);
  // A layout node is (id, properties, children), so index 2 holds the children, each boxed in a
  // variant. Only the root's direct children are read, not submenus.
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize index = 0; index < g_variant_n_children(children); ++index) {
    GVariant* boxed = g_variant_get_child_value(children, index);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    MenuEntry entry{id, {}, {}};
    const gchar* text = nullptr;
    // The text belongs to properties, so it is copied into the entry before the unref. A missing
    // key leaves the field empty: a separator may have a type and no label.
    if (g_variant_lookup(properties, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(properties, "type", "&s", &text)) entry.type = text;
    bool visible = true;
    // "b" writes a gboolean, which is wider than bool, so the lookup needs its own variable. An
    // entry without the property counts as visible.
    gboolean shown = TRUE;
    if (g_variant_lookup(properties, "visible", "b", &shown)) visible = shown;
    if (visible) entries.push_back(entry);
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  return entries;
}

std::string menu_path(GDBusConnection* bus, const Item& item) {
  GVariant* property = call(bus, item, item.path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (!property) return {};
  GVariant* boxed = nullptr;
  // Get wraps its result in a variant, which is unpacked here; the string is copied before both
  // references go.
  g_variant_get(property, "(v)", &boxed);
  std::string menu = g_variant_get_string(boxed, nullptr);
  g_variant_unref(boxed);
  g_variant_unref(property);
  return menu;
}

std::vector<MenuEntry> wait_menu_entries(GDBusConnection* bus, const Item& item, const std::string& menu,
                                         std::size_t count) {
  std::vector<MenuEntry> entries;
  // More entries than asked for also end the wait, so callers check the exact size. A failure
  // recorded inside menu_entries stands even if a later poll succeeds.
  EXPECT_TRUE(eventually_is([&] { return menu_entries(bus, item, menu); },
                            [count](const auto& found) { return found.size() >= count; }, 30s, &entries));
  return entries;
}

void click(GDBusConnection* bus, const Item& item, const std::string& menu, const MenuEntry& entry) {
  // Returns only after the icon's side has replied, so successive clicks are delivered in order.
  GVariant* done = call(bus, item, menu.c_str(), "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", entry.id, "clicked", g_variant_new_int32(0), 0u));
  if (done) g_variant_unref(done);
}

}  // namespace quillmarsh::test
