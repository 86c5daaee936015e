// The executable: `run` with the GTK/WebKitGTK framework and the embedded web content.
#include "core/src/start.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "platform/src/pulse_hal.hpp"

namespace tesk {
extern const char build_identity[];
extern const char build_trust_anchors[];
namespace web {
std::span<const framework::Asset> assets();
}
}  // namespace tesk

int main(int argc, char** argv) {
  tesk::RunOptions options;
  options.runner = [argc, argv](tesk::framework::AppConfig config, tesk::framework::Handlers handlers) {
    return tesk::framework::gtk::run(std::move(config), std::move(handlers), argc, argv);
  };
  options.assets = tesk::web::assets();
  options.build_marker = tesk::build_identity;
  // A build configured for a local service trusts its anchors only.
  if (tesk::build_trust_anchors[0] != '\0') options.settings.trust_anchors = std::string(tesk::build_trust_anchors);
  // Real audio when a sound server answers; otherwise the audio layer keeps
  // answering "not running".
  tesk::pulse::SystemAudio audio;
  return tesk::run(std::move(options));
}
