// The card display of a live session: what the session window reports as
// shown, turned into display receipts for the service.
#pragma once

#include <string>

#include "core/src/contract.hpp"

namespace tesk::display {

// A display receipt: a card (its 22-character id) shown or no longer shown.
struct Receipt {
  std::string card_id;
  contract::ReceiptKind kind = contract::ReceiptKind::Shown;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

}  // namespace tesk::display
