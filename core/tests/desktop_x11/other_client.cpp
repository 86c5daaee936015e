/*
 * Holds its own X connection and passive grabs on it for the object's lifetime; closing the
 * connection releases them.
 */
#include "core/tests/desktop_x11/other_client.hpp"

#include <X11/Xlib.h>

namespace tesk::testing_x11 {

struct OtherClient::Impl {
  Display* display = nullptr;
  bool held = false;
};

OtherClient::OtherClient() : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  if (!impl_->display) return;
  // F7 is input event code 65; X key codes are 8 above.
  for (unsigned extra : {0u, unsigned(LockMask), unsigned(Mod2Mask), unsigned(LockMask | Mod2Mask)}) {
    // Grabs match modifiers exactly, so each Caps Lock and Num Lock state needs its own.
    XGrabKey(impl_->display, 65 + 8, ControlMask | extra, DefaultRootWindow(impl_->display), False, GrabModeAsync,
             GrabModeAsync);
  }
  // Waits until the server has processed the buffered grabs.
  XSync(impl_->display, False);
  impl_->held = true;
}

OtherClient::~OtherClient() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool OtherClient::holds() const { return impl_->held; }

}  // namespace tesk::testing_x11
