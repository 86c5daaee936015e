// While a window is iconified its web content is hidden (so that nothing of
// it shows in the taskbar's preview), and when it comes back its page is told
// with "core:window-restored".
#pragma once

#include "framework/framework.hpp"

namespace tesk::miniaturize {

// Main thread, once per window at the set-up.
void watch(framework::App& app, framework::Window& window);

}  // namespace tesk::miniaturize
