#include "core/src/history.hpp"

namespace tesk::history {

bool is_session_id(std::string_view text) {
  if (text.size() != 22) return false;
  for (unsigned char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace tesk::history
