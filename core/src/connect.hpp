// The connection declaration: the body of the catalogue request and of the
// request for pending one-time notices, {"contract_version":6,"platform":"macos"}.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/contract.hpp"

namespace tesk::connect {

// The contract version this program speaks.
inline constexpr std::uint32_t kContractVersion = 6;

struct ConnectDeclaration {
  std::uint32_t contract_version = kContractVersion;
  contract::Platform platform = contract::Platform::Macos;

  // The JSON object with "contract_version" then "platform", in that order.
  nlohmann::ordered_json to_json() const;
  // Compact text, no blanks.
  std::string body() const;
};

}  // namespace tesk::connect
