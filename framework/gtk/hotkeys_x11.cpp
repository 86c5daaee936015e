/*
 * Turns combination texts such as "ctrl+KeyA" into X key grabs on the root window and reports
 * their presses and releases by number. The constructor hooks a GDK event filter onto the root
 * window. grab parses a text, asks the X server for the key and records it in a map, and the
 * filter looks each key event up there. Without an X11 display nothing is hooked and both calls
 * answer "NoDisplay".
 */
#include "framework/gtk/hotkeys_x11.hpp"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

#include <map>
#include <string_view>
#include <vector>

namespace tesk::framework::gtk {

namespace {

// Linux input event codes of the physical keys the combinations name; the X
// key code is the event code plus 8.
int event_code(std::string_view key) {
  // Names match exactly, including case, and a name not listed gives -1, which parse turns into a
  // refusal.
  static const std::map<std::string_view, int> codes = {
      {"KeyQ", 16}, {"KeyW", 17}, {"KeyE", 18}, {"KeyR", 19}, {"KeyT", 20}, {"KeyY", 21}, {"KeyU", 22},
      {"KeyI", 23}, {"KeyO", 24}, {"KeyP", 25}, {"KeyA", 30}, {"KeyS", 31}, {"KeyD", 32}, {"KeyF", 33},
      {"KeyG", 34}, {"KeyH", 35}, {"KeyJ", 36}, {"KeyK", 37}, {"KeyL", 38}, {"KeyZ", 44}, {"KeyX", 45},
      {"KeyC", 46}, {"KeyV", 47}, {"KeyB", 48}, {"KeyN", 49}, {"KeyM", 50}, {"Digit1", 2}, {"Digit2", 3},
      {"Digit3", 4}, {"Digit4", 5}, {"Digit5", 6}, {"Digit6", 7}, {"Digit7", 8}, {"Digit8", 9}, {"Digit9", 10},
      {"Digit0", 11}, {"F1", 59}, {"F2", 60}, {"F3", 61}, {"F4", 62}, {"F5", 63}, {"F6", 64}, {"F7", 65},
      {"F8", 66}, {"F9", 67}, {"F10", 68}, {"F11", 87}, {"F12", 88}, {"F13", 183}, {"F14", 184}, {"F15", 185},
      {"F16", 186}, {"F17", 187}, {"F18", 188}, {"F19", 189}, {"F20", 190}, {"F21", 191}, {"F22", 192},
      {"F23", 193}, {"F24", 194}};
  auto it = codes.find(key);
  return it == codes.end() ? -1 : it->second;
}

struct Parsed {
  unsigned int keycode = 0;
  unsigned int modifiers = 0;
};

// Reads modifiers up to the last '+' and takes the rest as the key, so "ctrl+shift+KeyA" gives
// ControlMask | ShiftMask and key code 30 + 8 = 38. A bare "F5" is valid with no modifiers. An
// empty text or one ending in '+' leaves an empty key name and is refused, as is an unknown
// modifier.
std::optional<Parsed> parse(std::string_view text) {
  Parsed p;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    const auto part = text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start);
    if (plus == std::string_view::npos) {
      const int code = event_code(part);
      if (code < 0) return std::nullopt;
      p.keycode = unsigned(code + 8);
      return p;
    }
    if (part == "ctrl") {
      p.modifiers |= ControlMask;
    } else if (part == "alt") {
      p.modifiers |= Mod1Mask;
    } else if (part == "shift") {
      p.modifiers |= ShiftMask;
    } else if (part == "cmd") {
      p.modifiers |= Mod4Mask;  // Super
    } else {
      return std::nullopt;
    }
    start = plus + 1;
  }
}

// The modifiers that tell combinations apart. The filter masks the event state with these, so lock
// keys drop out before the comparison.
constexpr unsigned int kMeaningful = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;
// Caps Lock and Num Lock must not stop a shortcut from working.
constexpr unsigned int kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

}  // namespace

struct X11Hotkeys::Impl {
  OnEvent on_event;
  ::Display* display = nullptr;
  ::Window root = 0;
  struct Grab {
    Parsed key;
    std::uint32_t id;
  };
  // Keyed by the text exactly as given to grab; ungrab finds its entry by that same text.
  std::map<std::string, Grab> grabs;

  static GdkFilterReturn filter(GdkXEvent* native, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* xev = static_cast<XEvent*>(native);
    if (xev->type != KeyPress && xev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    // With Num Lock on, Ctrl arrives as ControlMask | Mod2Mask (4 + 16 = 20), and the mask brings
    // it back to 4, the value parse stored.
    const unsigned int mods = xev->xkey.state & kMeaningful;
    for (const auto& [text, g] : self->grabs) {
      if (g.key.keycode == xev->xkey.keycode && g.key.modifiers == mods) {
        // The loop is left right after this call, so a callback that changes the map does not
        // disturb the iteration.
        if (self->on_event) self->on_event(g.id, xev->type == KeyPress);
        return GDK_FILTER_REMOVE;
      }
    }
    return GDK_FILTER_CONTINUE;
  }
};

X11Hotkeys::X11Hotkeys(OnEvent on_event) : impl_(std::make_unique<Impl>()) {
  impl_->on_event = std::move(on_event);
  GdkDisplay* d = gdk_display_get_default();
  if (d && GDK_IS_X11_DISPLAY(d)) {
    impl_->display = gdk_x11_display_get_xdisplay(d);
    impl_->root = DefaultRootWindow(impl_->display);
    gdk_window_add_filter(gdk_get_default_root_window(), &Impl::filter, impl_.get());
  }
}

X11Hotkeys::~X11Hotkeys() {
  if (!impl_->display) return;
  for (const auto& [text, g] : impl_->grabs) {
    for (unsigned int extra : kIgnored) XUngrabKey(impl_->display, int(g.key.keycode), g.key.modifiers | extra, impl_->root);
  }
  // The filter holds a raw pointer to Impl, so it must go before impl_ is freed.
  gdk_window_remove_filter(gdk_get_default_root_window(), &Impl::filter, impl_.get());
}

Result X11Hotkeys::grab(const std::string& text) {
  if (!impl_->display) return std::unexpected(std::string("NoDisplay"));
  auto key = parse(text);
  auto id = hotkey_id(text);
  if (!key || !id) return std::unexpected(std::string("InvalidCombination"));
  if (impl_->grabs.contains(text)) return std::unexpected(std::string("AlreadyRegistered"));
  GdkDisplay* d = gdk_display_get_default();
  gdk_x11_display_error_trap_push(d);
  // X matches a grab's modifiers exactly, so each lock state needs a grab of its own: four for one
  // combination.
  for (unsigned int extra : kIgnored) {
    XGrabKey(impl_->display, int(key->keycode), key->modifiers | extra, impl_->root, False, GrabModeAsync, GrabModeAsync);
  }
  // X errors come back asynchronously. The round trip makes the server answer all four requests
  // while the trap is still in place.
  XSync(impl_->display, False);
  const int error = gdk_x11_display_error_trap_pop(d);
  if (error) {
    // Another client holds one of the variants: none of ours stays.
    gdk_x11_display_error_trap_push(d);
    for (unsigned int extra : kIgnored) XUngrabKey(impl_->display, int(key->keycode), key->modifiers | extra, impl_->root);
    XSync(impl_->display, False);
    gdk_x11_display_error_trap_pop_ignored(d);
  }
  if (error == BadAccess) return std::unexpected(std::string("AlreadyRegistered"));
  if (error) return std::unexpected(std::string("GrabFailed"));
  // Recorded only once all four grabs held, so the map lists just what the server granted.
  impl_->grabs.emplace(text, Impl::Grab{*key, *id});
  return {};
}

Result X11Hotkeys::ungrab(const std::string& text) {
  if (!impl_->display) return std::unexpected(std::string("NoDisplay"));
  auto it = impl_->grabs.find(text);
  if (it == impl_->grabs.end()) return std::unexpected(std::string("NotRegistered"));
  for (unsigned int extra : kIgnored) {
    XUngrabKey(impl_->display, int(it->second.key.keycode), it->second.key.modifiers | extra, impl_->root);
  }
  XSync(impl_->display, False);
  impl_->grabs.erase(it);
  return {};
}

}  // namespace tesk::framework::gtk
