// A drag source for the drop test: a small window at the top left corner of
// the display whose content drags one file as "text/uri-list", as a file
// manager's would. It prints "ready" once shown and ends when the drag ends.
//
//   drag_source FILE_URI
#include <gtk/gtk.h>

#include <cstdio>

namespace {

const char* dragged = nullptr;

void give(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
  gchar* uris[] = {const_cast<gchar*>(dragged), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void ended(GtkWidget*, GdkDragContext*, gpointer) { gtk_main_quit(); }

gboolean shown(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: drag_source FILE_URI\n");
    return 2;
  }
  dragged = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(give), nullptr);
  g_signal_connect(area, "drag-end", G_CALLBACK(ended), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(shown), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
