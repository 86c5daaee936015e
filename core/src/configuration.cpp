#include "core/src/configuration.hpp"

#include "core/src/commands.hpp"
#include "core/src/lib.hpp"

namespace tesk {

namespace {

framework::WindowConfig opening_window() {
  framework::WindowConfig w;
  w.label = "opening";
  w.page = "windows/opening/index.html";
  w.title = std::string(product_name);
  w.width = 860;
  w.height = 640;
  w.min_width = 680;
  w.min_height = 560;
  w.visible = true;
  w.centered = false;
  return w;
}

framework::WindowConfig session_window() {
  framework::WindowConfig w;
  w.label = "session";
  w.page = "windows/session/index.html";
  w.title = std::string(product_name);
  w.width = 707;
  w.height = 517;
  w.min_width = 707;
  w.min_height = 517;
  w.visible = false;  // shown by the desktop shell when a session needs it
  w.centered = true;
  return w;
}

std::string dashed(std::string_view command) {
  std::string s(command);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::vector<std::string>>> framework_grants() {
  const std::vector<std::string> both{"opening", "session"};
  std::vector<std::pair<std::string, std::vector<std::string>>> g;
  // Every window command of the framework for both windows; the clipboard for "session" only.
  for (const auto& [name, keys] : framework::frame_commands()) {
    g.emplace_back(name, name == "frame:clipboard_write_text" ? std::vector<std::string>{"session"} : both);
  }
  return g;
}

std::string allow_permission(std::string_view command) { return "allow-" + dashed(command); }
std::string deny_permission(std::string_view command) { return "deny-" + dashed(command); }

framework::AppConfig application_configuration(std::span<const framework::Asset> assets) {
  framework::AppConfig c;
  c.product_name = std::string(product_name);
  c.version = std::string(package_version);
  c.identifier = std::string(app_identifier);
  c.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico", "icons/icon.icns"};
  c.windows = {opening_window(), session_window()};
  // The bridge needs no network connection: its one origin is the program's own.
  c.csp = {
      {"base-uri", {"'none'"}},
      {"connect-src", {std::string(framework::origin)}},
      {"default-src", {"'self'"}},
      {"form-action", {"'none'"}},
      {"require-trusted-types-for", {"'script'"}},
      {"trusted-types", {"svelte-trusted-html"}},
  };
  // This framework injects no script into the pages, so there is no hash to add.
  c.script_hashes = {};
  c.page_script_hashes = {{"windows/opening/index.html", {}}, {"windows/session/index.html", {}}};
  for (const Command& command : command_table()) {
    c.capabilities.grant(std::string(command.name), granted_labels(command.grant));
  }
  for (auto& [name, labels] : framework_grants()) c.capabilities.grant(name, labels);
  c.updater = {.pubkey = TESK_UPDATER_PUBKEY, .require_signed_version = true, .windows_install_mode = "quiet"};
  c.assets = assets;
  c.persisted_window = "session";
  return c;
}

}  // namespace tesk
