// Members of the Core, and desktop-shell operations of the start-up, whose real
// code is not built yet. Each is the least the program needs to start, run and
// quit: a cheap-to-copy handle over shared state that does nothing yet, or a
// plain behaviour (the hiding controller only hides and shows). The issue that
// builds a controller removes its stand-in here and changes the member's type
// in core_slot.hpp.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/log.hpp"
#include "base/src/runtime.hpp"
#include "core/src/session_controller.hpp"
#include "framework/framework.hpp"

namespace tesk::stand_in {

// A handle: copies share one state, like the real controllers.
struct Handle {
  std::shared_ptr<int> state = std::make_shared<int>(0);
};


}  // namespace tesk::stand_in
