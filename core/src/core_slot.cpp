#include "core/src/core_slot.hpp"

#include "core/src/lib.hpp"

namespace tesk {

std::pair<CoreSender, CoreReceiver> core_channel() { return watch<std::optional<Core>>(std::nullopt); }

Async<std::expected<Core, std::string>> CoreSlot::get() const {
  CoreReceiver receiver = receiver_;
  auto core = co_await wait_value(receiver);
  if (!core) co_return std::unexpected(std::string(core_did_not_start));
  co_return std::move(*core);
}

CoreGreeting CoreGreeting::for_window(std::string_view label) {
  return {std::string(package_version), std::string(label)};
}

}  // namespace tesk
