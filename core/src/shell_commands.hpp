// Commands of the window shell that live beside their controllers' modules.
#pragma once

#include "core/src/commands.hpp"

namespace tesk {

Async<Answer> taskbar_button_command(CallContext call);
Async<Answer> set_taskbar_button_command(CallContext call);
Async<Answer> global_shortcuts_command(CallContext call);
Async<Answer> change_global_shortcut_command(CallContext call);
Async<Answer> restore_global_shortcuts_command(CallContext call);
std::expected<void, std::string> read_shortcut_kind(std::string_view text);
// The panel's report of its wholly visible cards ("session" only).
Answer panel_whole_cards_command(const Core& core, CallContext& call);

}  // namespace tesk
