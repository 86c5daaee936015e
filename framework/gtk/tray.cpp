/*
 * Shows a tray icon with a menu through an AppIndicator and lets single menu items be renamed,
 * taken out and put back. build checks for a tray host, writes the icon as a PNG, then creates the
 * menu and the indicator. Menu items are kept in a list with a reference of their own, so an item
 * outside the menu stays alive and can return. Choosing an item calls the menu callback with that
 * item's id.
 */
#include "framework/gtk/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <vector>

namespace tesk::framework::gtk {

namespace {

// Whether a StatusNotifierWatcher owns its name on the session bus.
bool tray_host_present() {
  // Any failure on the way, from a missing bus to an error reply, counts as no host. The call
  // blocks its thread for up to 5000 ms.
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  bool owned = false;
  if (reply) {
    // The "b" format writes a gboolean, which is an int, so a C++ bool cannot be passed here
    // directly.
    gboolean b = FALSE;
    g_variant_get(reply, "(b)", &b);
    owned = b;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return owned;
}

// A template image is a shape only: the menu bar it was made for paints it
// in its own colour. A StatusNotifierItem host shows the pixels as they are,
// so the shape is drawn here in a light colour inside a dark outline one
// pixel wide, which reads on light and on dark panels alike.
std::vector<std::uint8_t> outlined(const TrayDefinition& d) {
  constexpr int light = 0xF4, dark = 0x1C;
  const int w = d.width, h = d.height;
  std::vector<std::uint8_t> out(d.rgba.size());
  // Pixels outside the image count as transparent, so the neighbour search needs no special case
  // at the borders.
  auto alpha = [&](int x, int y) -> int {
    if (x < 0 || y < 0 || x >= w || y >= h) return 0;
    return d.rgba[(std::size_t(y) * w + x) * 4 + 3];
  };
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const int a = alpha(x, y);
      // The strongest alpha in the 3 by 3 block around the pixel, itself included. This spreads
      // the shape by one pixel to form the outline.
      int ring = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) ring = std::max(ring, alpha(x + dx, y + dy));
      }
      // The shape over its outline ("over" in 0..255 fixed point).
      const int under = ring * (255 - a) / 255;
      const int total = a + under;
      // Worked values: inside the shape (a = 255) under is 0 and the colour is 244. On a clear
      // pixel beside a solid one (a = 0, ring = 255) it is 28 at full alpha. With a = 128 and ring
      // = 255, under is 127, total 255 and the colour 136. A total of 0 must not be divided by.
      const int colour = total == 0 ? 0 : (light * a + dark * under) / total;
      std::uint8_t* p = &out[(std::size_t(y) * w + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(colour);
      p[3] = static_cast<std::uint8_t>(total);
    }
  }
  return out;
}

// The RGBA image as a PNG the indicator can name.
bool write_png(const std::filesystem::path& file, const TrayDefinition& definition) {
  // The size check also keeps the pixel indexing in outlined, and the reads by GdkPixbuf, inside
  // the buffer.
  if (definition.width <= 0 || definition.height <= 0 || definition.rgba.size() != std::size_t(definition.width) * definition.height * 4) return false;
  std::vector<std::uint8_t> pixels = definition.template_image ? outlined(definition) : definition.rgba;
  // GdkPixbuf uses this memory without copying it, so pixels must stay alive until the pixbuf is
  // released below.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, definition.width, definition.height,
                                               definition.width * 4, nullptr, nullptr);
  if (!pixbuf) return false;
  const bool ok = gdk_pixbuf_save(pixbuf, file.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return ok;
}

}  // namespace

struct Tray::Impl {
  std::string identifier;
  std::filesystem::path icon_folder;
  OnMenu on_menu;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // Each widget here carries one reference owned by this list, dropped in the destructor.
  std::vector<std::pair<std::string, GtkWidget*>> items;  // every item built, in the menu or not

  GtkWidget* item(const std::string& id) {
    for (auto& [i, w] : items) {
      if (i == id) return w;
    }
    return nullptr;
  }
  GtkWidget* make(const MenuItem& m) {
    GtkWidget* w = gtk_menu_item_new_with_label(m.text.c_str());
    // Turns the new widget's floating reference into one of our own, so removal from the menu does
    // not destroy it.
    g_object_ref_sink(w);
    gtk_widget_set_sensitive(w, m.enabled);
    auto* id = new std::string(m.id);
    using Pair = std::pair<Impl*, std::string*>;
    void (*activated)(GtkMenuItem*, gpointer) = [](GtkMenuItem*, gpointer data) {
      auto* pair = static_cast<Pair*>(data);
      if (pair->first->on_menu) pair->first->on_menu(*pair->second);
    };
    // The closure owns the id and the pair, and GLib runs the deleter when the handler is
    // disconnected, which destroying the widget brings about. The raw Impl pointer requires that
    // items die before Impl does.
    g_signal_connect_data(
        w, "activate", G_CALLBACK(activated),
        new Pair(this, id),
        [](gpointer data, GClosure*) {
          auto* pair = static_cast<std::pair<Impl*, std::string*>*>(data);
          delete pair->second;
          delete pair;
        },
        GConnectFlags(0));
    gtk_widget_show(w);
    items.emplace_back(m.id, w);
    return w;
  }
};

Tray::Tray(std::string identifier, std::filesystem::path icon_folder, OnMenu on_menu) : impl_(std::make_unique<Impl>()) {
  impl_->identifier = std::move(identifier);
  impl_->icon_folder = std::move(icon_folder);
  impl_->on_menu = std::move(on_menu);
}

// Items are detached and destroyed ahead of the menu, then our references are dropped. The menu is
// null when build never got that far.
Tray::~Tray() {
  if (impl_->indicator) g_object_unref(impl_->indicator);
  for (auto& [id, w] : impl_->items) {
    if (gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(gtk_widget_get_parent(w)), w);
    gtk_widget_destroy(w);
    g_object_unref(w);
  }
  if (impl_->menu) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

Result Tray::build(TrayDefinition definition) {
  if (impl_->indicator) return std::unexpected(std::string("AlreadyBuilt"));
  if (!tray_host_present()) return std::unexpected(std::string("NoTrayHost"));
  std::error_code ec;
  // The error code is not examined here: if the folder is unusable, writing the PNG fails and the
  // result is "BadIcon".
  std::filesystem::create_directories(impl_->icon_folder, ec);
  const std::string icon = definition.id;
  if (!write_png(impl_->icon_folder / (icon + ".png"), definition)) return std::unexpected(std::string("BadIcon"));
  // Every refusal comes before this point and leaves impl_ unchanged, so build may be called again
  // after one.
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  for (const MenuItem& m : definition.menu) gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), impl_->make(m));
  // The icon is named without folder or extension; the theme path set next tells the indicator
  // where to find it.
  impl_->indicator = app_indicator_new(impl_->identifier.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_icon_theme_path(impl_->indicator, impl_->icon_folder.c_str());
  app_indicator_set_title(impl_->indicator, definition.tooltip.c_str());
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  // The indicator has no left click of its own: its secondary activation
  // (a middle click) stands for it, as "open" does.
  if (GtkWidget* open = impl_->item("open")) app_indicator_set_secondary_activate_target(impl_->indicator, open);
  return {};
}

// Also works on an item that is out of the menu; it shows the new text when it returns.
Result Tray::set_text(const std::string& id, const std::string& text) {
  GtkWidget* w = impl_->item(id);
  if (!w) return std::unexpected(std::string("NoSuchItem"));
  gtk_menu_item_set_label(GTK_MENU_ITEM(w), text.c_str());
  return {};
}

Result Tray::insert(const MenuItem& item, const std::string& before_id) {
  if (!impl_->menu) return std::unexpected(std::string("NoTray"));
  GtkWidget* w = impl_->item(item.id);
  // A known id reuses its widget, and the text and enabled state passed in are then ignored. An
  // item already in the menu is left where it is.
  if (!w) w = impl_->make(item);
  if (gtk_widget_get_parent(w)) return {};
  GList* children = gtk_container_get_children(GTK_CONTAINER(impl_->menu));
  int position = 0, found = -1;
  for (GList* c = children; c; c = c->next, ++position) {
    if (c->data == impl_->item(before_id)) found = position;
  }
  g_list_free(children);
  // In a menu of "open" and "quit", inserting before "quit" gives position 1. When before_id is
  // unknown or not in the menu, position has counted to 2 and the item goes last.
  gtk_menu_shell_insert(GTK_MENU_SHELL(impl_->menu), w, found < 0 ? position : found);
  return {};
}

Result Tray::remove(const std::string& id) {
  GtkWidget* w = impl_->item(id);
  if (!w) return std::unexpected(std::string("NoSuchItem"));
  // Only the menu's reference goes. The item stays in the list for insert, and removing it a
  // second time succeeds without effect.
  if (GtkWidget* parent = gtk_widget_get_parent(w)) gtk_container_remove(GTK_CONTAINER(parent), w);
  return {};
}

}  // namespace tesk::framework::gtk
