// The executable: `run` with the GTK/WebKitGTK framework and the embedded web content.
#include "core/src/start.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "platform/src/pulse_hal.hpp"

namespace tesk {
extern const char build_identity[];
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
  // Real audio when a sound server answers; otherwise the audio layer keeps
  // answering "not running".
  tesk::pulse::SystemAudio audio;
  return tesk::run(std::move(options));
}
