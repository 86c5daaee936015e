// The taskbar option of the "opening" window's settings. The controller holds
// the value; on this platform the windows always skip the taskbar, whatever it
// holds, and the controller is composed without a store, so the option starts
// off and is never saved.
#pragma once

#include <memory>
#include <mutex>

#include "core/src/text_store.hpp"
#include "framework/framework.hpp"

namespace tesk {

class TaskbarButtonController {
 public:
  explicit TaskbarButtonController(std::shared_ptr<TextStore> store = nullptr);
  // Without a store nothing changes and the current value comes back.
  // With one: the value changes and {"on": value} is written; a failed write
  // warns and the value holds.
  bool set(bool value) const;
  bool value() const;

 private:
  struct Shared {
    std::shared_ptr<TextStore> store;
    mutable std::mutex mutex;
    bool value = false;
  };
  std::shared_ptr<Shared> shared_;
};

// Main thread: "opening" then "session", each when it exists.
void put_taskbar_buttons(framework::App& app);
// Main thread: skip-taskbar on; a failure warns.
void put_taskbar_button(framework::Window& window);

inline constexpr std::string_view taskbar_window_text = "the taskbar button's option is the opening window's";

}  // namespace tesk
