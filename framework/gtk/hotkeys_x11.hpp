// Global shortcuts on an X11 display: XGrabKey on the root window, by key
// code, so that a combination names the physical key whatever the keyboard
// layout. No X11 types here (its headers define Window, None, Status, Bool).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "framework/framework.hpp"

namespace tesk::framework::gtk {

class X11Hotkeys {
 public:
  using OnEvent = std::function<void(std::uint32_t id, bool pressed)>;
  explicit X11Hotkeys(OnEvent on_event);
  ~X11Hotkeys();
  // "NoDisplay" without an X11 display, "InvalidCombination" for an unknown
  // key, "AlreadyRegistered" when another client holds the combination.
  Result grab(const std::string& text);
  Result ungrab(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesk::framework::gtk
