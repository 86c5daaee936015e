// Writes what the pages may rely on of the core as one JSON file: the content
// security policy and the headers every asset is served with, the windows, the
// grant of every command and the argument keys and types each command reads.
// The page tests take their server's headers and their stub bridge's grants
// and argument checks from this file, so they cannot drift from the core.
//
//   tesk_page_contract <output.json>
#include <fstream>
#include <iostream>

#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"

namespace {

std::string_view type_name(tesk::ArgType t) {
  using tesk::ArgType;
  switch (t) {
    case ArgType::Text: return "text";
    case ArgType::OptionalText: return "optional_text";
    case ArgType::Bool: return "bool";
    case ArgType::Unsigned: return "unsigned";
    case ArgType::OptionalU32: return "optional_u32";
    case ArgType::TextList: return "text_list";
    case ArgType::Enum: return "enum";
    case ArgType::OptionalEnum: return "optional_enum";
    case ArgType::Value: return "value";
    case ArgType::OptionalValue: return "optional_value";
  }
  return "value";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tesk_page_contract <output.json>\n";
    return 2;
  }
  const tesk::framework::AppConfig config = tesk::application_configuration({});
  using Json = tesk::framework::Json;
  Json out = Json::object();
  out["version"] = config.version;
  out["origin"] = std::string(tesk::framework::origin);
  out["policy"] = tesk::framework::content_security_policy(config);
  Json headers = Json::object();
  for (const auto& [name, value] : tesk::framework::asset_headers(config)) headers[name] = value;
  out["headers"] = headers;
  Json windows = Json::array();
  for (const auto& w : config.windows) windows.push_back({{"label", w.label}, {"page", w.page}});
  out["windows"] = windows;
  Json grants = Json::object();
  for (const auto& [command, labels] : config.capabilities.entries()) grants[command] = labels;
  out["grants"] = grants;
  Json commands = Json::object();
  for (const tesk::Command& c : tesk::command_table()) {
    Json args = Json::array();
    for (const tesk::ArgSpec& a : c.args) args.push_back({{"key", a.key}, {"type", type_name(a.type)}});
    commands[std::string(c.name)] = {{"args", args}, {"sync", c.synchronous()}, {"core", c.needs_core()}};
  }
  for (const auto& [name, keys] : tesk::framework::frame_commands()) {
    Json args = Json::array();
    for (const std::string& k : keys) args.push_back({{"key", k}, {"type", "text"}});
    commands[name] = {{"args", args}, {"sync", true}, {"core", false}};
  }
  out["commands"] = commands;

  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    file << out.dump(2) << '\n';
    if (!file) {
      std::cerr << "tesk_page_contract: " << tmp << " could not be written\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "tesk_page_contract: " << path << " could not be written\n";
    return 1;
  }
  return 0;
}
