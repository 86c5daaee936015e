// The tray icon over StatusNotifierItem (libayatana-appindicator), with its
// menu. No toolkit types here.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "framework/framework.hpp"

namespace tesk::framework::gtk {

class Tray {
 public:
  using OnMenu = std::function<void(const std::string& id)>;
  Tray(std::string identifier, std::filesystem::path icon_folder, OnMenu on_menu);
  ~Tray();
  // "NoTrayHost" when nothing on the session bus shows tray items.
  Result build(TraySpec spec);
  Result set_text(const std::string& id, const std::string& text);
  Result insert(const MenuItem& item, const std::string& before_id);
  Result remove(const std::string& id);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tesk::framework::gtk
