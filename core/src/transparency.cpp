#include "core/src/transparency.hpp"

#include "base/src/log.hpp"
#include "core/src/framework_error.hpp"

namespace tesk::transparency {

void watch(framework::App& app) {
  framework::App* a = &app;
  app.observe_display_options([a] {
    // Told every time, also when the value did not change: other display
    // options send the same notice.
    const bool reduce = a->reduce_transparency();
    for (const char* label : {"opening", "session"}) {
      if (auto sent = a->emit_to(label, "core:reduced-transparency", framework::Json(reduce)); !sent) {
        log::warn("tesk_lib::transparency", "transparency: the change did not reach the " + std::string(label) +
                                                " window: " + log::error_variant(FrameworkError{sent.error()}));
      }
    }
  });
}

Answer reduced_transparency_command(CallContext& call) { return Json(call.app->reduce_transparency()); }

}  // namespace tesk::transparency
