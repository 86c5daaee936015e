// Facts of this build: product name, version and identifier.
#pragma once

#include <string_view>

namespace tesk {

inline constexpr std::string_view product_name = "Tesk";
inline constexpr std::string_view package_version = TESK_VERSION;
inline constexpr std::string_view app_identifier = TESK_IDENTIFIER;

}  // namespace tesk
