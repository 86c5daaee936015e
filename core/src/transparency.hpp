// The system's ask to reduce transparency (GNOME's high-contrast setting on
// this platform), read on request and told to both pages on every change of
// the display options.
#pragma once

#include "core/src/commands.hpp"
#include "framework/framework.hpp"

namespace tesk::transparency {

// Once at the set-up.
void watch(framework::App& app);
Answer reduced_transparency_command(CallContext& call);

}  // namespace tesk::transparency
