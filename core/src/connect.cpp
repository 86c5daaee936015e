/*
 * Turns a ConnectDeclaration into its JSON object and then into compact request text; the ordered
 * JSON type keeps the members in insertion order.
 */
#include "core/src/connect.hpp"

#include "base/src/json.hpp"

namespace tesk::connect {

nlohmann::ordered_json ConnectDeclaration::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["contract_version"] = contract_version;
  out["platform"] = std::string(contract::to_text(platform));
  return out;
}

std::string ConnectDeclaration::body() const { return json::dump_compact(to_json()); }

}  // namespace tesk::connect
