/*
 * Reads an Interruption from its JSON text through the contract's enum lookup.
 */
#include "core/src/session.hpp"

namespace tesk::session {

std::expected<Interruption, std::string> interruption_from_text(std::string_view text) {
  return contract::from_text<Interruption>(text);
}

}  // namespace tesk::session
