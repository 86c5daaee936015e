#include "core/src/app_menu.hpp"

#include "base/src/task.hpp"
#include "core/src/core_slot.hpp"

namespace tesk::app_menu {

std::optional<std::string> text(MenuEntry e, const std::string& app) {
  switch (e) {
    case MenuEntry::About: return "Sobre o " + app;
    case MenuEntry::Services: return "Serviços";
    case MenuEntry::Hide: return "Ocultar " + app;
    case MenuEntry::HideOthers: return "Ocultar Outros";
    case MenuEntry::ShowAll: return "Mostrar Tudo";
    case MenuEntry::Quit: return "Encerrar " + app;
    case MenuEntry::Undo: return "Desfazer";
    case MenuEntry::Redo: return "Refazer";
    case MenuEntry::Cut: return "Recortar";
    case MenuEntry::Copy: return "Copiar";
    case MenuEntry::Paste: return "Colar";
    case MenuEntry::SelectAll: return "Selecionar Tudo";
    case MenuEntry::Minimize: return "Minimizar";
    case MenuEntry::Zoom: return "Zoom";
    case MenuEntry::Fullscreen: return "Entrar em Tela Cheia";
    case MenuEntry::BringAllToFront: return "Trazer Tudo para a Frente";
    case MenuEntry::CloseWindow: return "Fechar Janela";
    case MenuEntry::Separator: return std::nullopt;
  }
  return std::nullopt;
}

framework::MenuBarEntry item(const std::string& app, MenuEntry entry) {
  framework::MenuBarEntry e;
  e.text = text(entry, app).value_or("");
  e.separator = entry == MenuEntry::Separator;
  if (entry == MenuEntry::Quit) {
    e.id = std::string(quit_id);
    e.standard = false;
    e.accelerator = "CmdOrCtrl+Q";
  }
  return e;
}

std::vector<framework::MenuBarMenu> build(const std::string& product_name) {
  const std::string app = product_name.empty() ? std::string("Tesk") : product_name;
  using M = MenuEntry;
  const std::vector<std::pair<std::string, std::vector<MenuEntry>>> table = {
      {app, {M::About, M::Separator, M::Services, M::Separator, M::Hide, M::HideOthers, M::ShowAll, M::Separator, M::Quit}},
      {"Editar", {M::Undo, M::Redo, M::Separator, M::Cut, M::Copy, M::Paste, M::SelectAll}},
      {"Janela", {M::Minimize, M::Zoom, M::Fullscreen, M::Separator, M::BringAllToFront, M::Separator, M::CloseWindow}},
  };
  std::vector<framework::MenuBarMenu> menus;
  for (const auto& [title, entries] : table) {
    framework::MenuBarMenu menu{title, {}};
    for (MenuEntry e : entries) menu.entries.push_back(item(app, e));
    menus.push_back(std::move(menu));
  }
  return menus;
}

void on_app_menu_event(framework::App& app, const std::string& id) {
  if (id != quit_id) return;
  auto tasks = app.managed().state<Executor>();
  auto slot = app.managed().state<CoreSlot>();
  if (!tasks || !slot) return;
  (void)spawn(*tasks, [](CoreSlot slot) -> Async<void> {
    auto core = slot.now();
    if (core) core->tray.input(TrayInput::CloseApp);
    co_return;
  }(*slot));
}

}  // namespace tesk::app_menu
