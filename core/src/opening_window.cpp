#include "core/src/opening_window.hpp"

#include "framework/framework.hpp"

namespace tesk {

void OpeningWindow::publish(const SignInState& state) {
  (void)app_->emit_to("opening", "core:sign-in-state", state.to_json());
  if (state.kind() == SignInState::Kind::SignedIn && raise_) raise_();
}

void OpeningWindow::publish_stored(const StoredSignIn& stored) {
  (void)app_->emit_to("opening", "core:stored-sign-in", stored.to_json());
}

}  // namespace tesk
