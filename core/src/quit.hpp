// Quitting: the program's one way to end itself, and the command through which
// the "session" window asks for it.
#pragma once

#include <expected>
#include <string>

#include "core/src/commands.hpp"
#include "framework/framework.hpp"

namespace tesk {

// Collapses the windows (when the Core exists), hands the panel's place back
// on the main thread, then installs a pending update on the way out or
// requests the exit with status 0.
void quit_app(framework::App& app);

// The command, served to "session" only (another window gets
// `quit_refused_text` before the Core is awaited): with a live session it logs
// "tray: the app goes on, a session is alive" and the program goes on.
Async<Answer> quit_app_command(Core core, CallContext call);

inline constexpr std::string_view quit_refused_text = "quitting after the end is the session window's";

}  // namespace tesk
