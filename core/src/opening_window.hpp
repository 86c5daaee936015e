// The "opening" window as the sign-in's state sink: every settled sign-in
// state goes to it as "core:sign-in-state", every change of the stored
// sign-in as "core:stored-sign-in". A failed emit is dropped. Arriving at
// "signed_in" raises the window through the `raise` hook (the hiding
// controller's raise, wired by the composition).
#pragma once

#include <functional>

#include "core/src/one_time_notice.hpp"
#include "core/src/sign_in.hpp"

namespace tesk {

namespace framework {
class App;
}

class OpeningWindow final : public StateSink {
 public:
  explicit OpeningWindow(framework::App& app, std::function<void()> raise = {})
      : app_(&app), raise_(std::move(raise)) {}

  void publish(const SignInState& state) override;
  void publish_stored(const StoredSignIn& stored) override;

 private:
  framework::App* app_;
  std::function<void()> raise_;
};

// The "opening" window's current monitor as the one-time notices' screen,
// read on the main thread: its physical pixels and scale factor; nothing
// without the window or a monitor.
class OpeningWindowScreen final : public OpeningScreen {
 public:
  explicit OpeningWindowScreen(framework::App& app) : app_(&app) {}
  Async<std::optional<ScreenSize>> screen() override;

 private:
  framework::App* app_;
};

}  // namespace tesk
