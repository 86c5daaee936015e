// The card display of a live session: which suggestion cards the person could
// really see. Three facts come in (the cards the panel shows wholly, whether
// the "session" window is visible, the monitor it stands on) and receipts come
// out: a card is "shown" while it is wholly visible in a visible window, and
// "unshown" once that stops. Pure; the session controller calls it under its
// live-slot lock and hands the receipts to the turn task.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/src/contract.hpp"

namespace tesk::display {

struct Receipt {
  std::string card_id;
  contract::ReceiptKind kind = contract::ReceiptKind::Shown;
  bool operator==(const Receipt&) const = default;
};

class Display {
 public:
  // Replaces the wholly visible cards with those of `ids` that this session
  // put on the panel (an id given twice counts once), then settles.
  std::vector<Receipt> whole_cards(const std::vector<std::string>& ids);
  // Brings the shown cards in line with what is visible now: every "unshown"
  // first, then every "shown", each kind in ascending byte order.
  std::vector<Receipt> settle();
  // Records the session window's monitor; a move to another monitor unshows
  // every shown card and shows the visible ones again. No key changes nothing;
  // the first key gives no receipts.
  std::vector<Receipt> monitor(const std::optional<std::string>& key);
  void add_card(const std::string& id) { session_cards_.insert(id); }

  // Whoever changes the visibility calls settle() at once.
  bool visible = false;

  const std::optional<std::string>& monitor_key() const { return monitor_key_; }
  const std::set<std::string>& shown() const { return shown_; }

 private:
  std::optional<std::string> monitor_key_;
  std::unordered_set<std::string> session_cards_;
  std::set<std::string> wholly_visible_;
  std::set<std::string> shown_;
};

}  // namespace tesk::display
