// Commands of the window shell that live beside their controllers' modules.
#pragma once

#include "core/src/commands.hpp"

namespace tesk {

// Served to "opening" only; another window gets `taskbar_window_text` or
// `shortcuts_window_text` before the Core is awaited.
Async<Answer> taskbar_button_command(Core core, CallContext call);
Async<Answer> set_taskbar_button_command(Core core, CallContext call);
Async<Answer> global_shortcuts_command(Core core, CallContext call);
Async<Answer> change_global_shortcut_command(Core core, CallContext call);
Async<Answer> restore_global_shortcuts_command(Core core, CallContext call);
inline constexpr std::string_view shortcuts_window_text = "the global shortcuts are the opening window's";
std::expected<void, std::string> read_shortcut_kind(std::string_view text);
// The panel's report of its wholly visible cards ("session" only).
Answer panel_whole_cards_command(const Core& core, CallContext& call);

}  // namespace tesk
