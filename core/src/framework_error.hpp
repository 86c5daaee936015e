// A failure the window framework reports as text ("NoWindow", "Timeout: ...")
// and the name log lines give it: the text's leading identifier.
#pragma once

#include <string>

#include "base/src/log.hpp"

namespace tesk {

struct FrameworkError {
  std::string text;
};
inline std::string variant_name(const FrameworkError& e) { return e.text; }

// log::error_variant of the framework's failure text.
inline std::string framework_variant(const std::string& text) { return log::error_variant(FrameworkError{text}); }

}  // namespace tesk
