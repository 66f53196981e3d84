/*
 * Builds a window whose event box offers a list of file URIs to a drag, and later tells whether a
 * given X window has accepted that drag. The URI list hangs on the event box and answers each data
 * request. The context of the latest drag hangs on the window under CONTEXT_KEY, and
 * drag_accepted_by reads it from there, so it must be given the window that make_drag_source
 * returned.
 */
#include "shell/drag_source.h"

#include <gdk/gdkx.h>

#include <string>

namespace quillmarsh::test {

namespace {

constexpr const char* CONTEXT_KEY = "drag-context";

}  // namespace

GtkWidget* make_drag_source(const std::vector<std::filesystem::path>& paths) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Drag source");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  static const GtkTargetEntry targets[] = {{const_cast<gchar*>("text/uri-list"), 0, 0}};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, targets, 1, GDK_ACTION_COPY);
  auto* uris = new std::vector<std::string>();
  for (const auto& path : paths) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    uris->push_back(uri);
    g_free(uri);
  }
  g_signal_connect(area, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer list) {
                     // The array only borrows the characters of the stored strings, and GTK needs
                     // the closing null to find its end.
                     std::vector<gchar*> texts;
                     for (auto& uri : *static_cast<std::vector<std::string>*>(list)) texts.push_back(uri.data());
                     texts.push_back(nullptr);
                     gtk_selection_data_set_uris(data, texts.data());
                   }),
                   uris);
  // The event box owns the list from here, so it lives as long as the widget whose handler reads
  // it.
  g_object_set_data_full(G_OBJECT(area), "uris", uris,
                         [](gpointer list) { delete static_cast<std::vector<std::string>*>(list); });
  // The drag's context, kept for drag_accepted_by; a new drag replaces it.
  g_signal_connect(area, "drag-begin", G_CALLBACK(+[](GtkWidget*, GdkDragContext* context, gpointer window) {
                     // The extra reference keeps the context valid after the signal returns;
                     // storing the next one under the same key releases it.
                     g_object_set_data_full(G_OBJECT(window), CONTEXT_KEY, g_object_ref(context), g_object_unref);
                   }),
                   window);
  gtk_widget_show_all(window);
  return window;
}

bool drag_accepted_by(GtkWidget* source, unsigned long target) {
  auto* context = static_cast<GdkDragContext*>(g_object_get_data(G_OBJECT(source), CONTEXT_KEY));
  // No drag has begun from this window yet.
  if (!context) return false;
  GdkWindow* over = gdk_drag_context_get_dest_window(context);
  // The type check comes before the id is read, since only X11 windows have one. Being over the
  // target is not enough: the selected action stays 0 until the destination agrees to one.
  return over && GDK_IS_X11_WINDOW(over) && gdk_x11_window_get_xid(over) == target &&
         gdk_drag_context_get_selected_action(context) != 0;
}

}  // namespace quillmarsh::test
