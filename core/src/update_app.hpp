// The updates as the windows and the tray see them: the three commands of the
// "opening" window, the telling of readiness and the tray's restart to update.
#pragma once

#include <functional>

#include "core/src/commands.hpp"

namespace tesk {

// Served to "opening" only: another window gets `update_refused()` from the
// check and the update now, and `update_state_of(package_version,
// std::nullopt)` from the state, before the Core is awaited.
Async<Answer> check_for_update(Core core, CallContext call);
Async<Answer> update_now(Core core, CallContext call);
Async<Answer> update_state(Core core, CallContext call);
// {"state": "failed"}
Json update_refused();

// {"version": the running version, "ready"}: ready only with a controller
// whose readiness holds.
Json update_state_of(std::string_view version, const std::optional<update::UpdateController>& controller);

// Tells the "opening" window ("core:update-ready") and, when the tray was
// built, puts its "restart to update" item in or takes it out.
void tell_update_ready(framework::App& app, bool ready);

// The tray's "restart to update": the flow of update now; when it does not
// install, the windows come back and the "opening" window hears the answer.
Async<void> restart_to_update(framework::App* app);

}  // namespace tesk
