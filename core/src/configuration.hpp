// The program's one application configuration, compiled in: product, version
// and identifier, the two windows, the content security policy, the
// capability table (built from the command table plus the framework's own
// grants), the updater's settings and the embedded web content.
#pragma once

#include <span>
#include <string>

#include "framework/framework.hpp"

namespace tesk {

// `assets` is the embedded web content (the executable's asset table).
framework::AppConfig application_configuration(std::span<const framework::Asset> assets);

// The framework's own commands and the windows granted each.
std::vector<std::pair<std::string, std::vector<std::string>>> framework_grants();

// "allow-greet-core" / "deny-greet-core": a command's permission names.
std::string allow_permission(std::string_view command);
std::string deny_permission(std::string_view command);

}  // namespace tesk
