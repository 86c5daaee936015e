/*
 * Turns what the window reports as visible into Shown and Unshown receipts, by comparing the set
 * last reported with the one that holds now. shown_ is already updated when the receipts are
 * returned, so a receipt the caller drops is not produced again.
 */
#include "core/src/display.hpp"

#include <algorithm>
#include <iterator>

namespace tesk::display {

std::vector<Receipt> Display::whole_cards(const std::vector<std::string>& ids) {
  wholly_visible_.clear();
  for (const std::string& id : ids) {
    if (session_cards_.contains(id)) wholly_visible_.insert(id);
  }
  return settle();
}

std::vector<Receipt> Display::settle() {
  const std::set<std::string> target = visible ? wholly_visible_ : std::set<std::string>{};
  std::vector<Receipt> out;
  std::vector<std::string> gone, come;
  // Both sets are sorted, as set_difference needs: {a, b} against {b, c} gives a Unshown, then c
  // Shown.
  std::set_difference(shown_.begin(), shown_.end(), target.begin(), target.end(), std::back_inserter(gone));
  std::set_difference(target.begin(), target.end(), shown_.begin(), shown_.end(), std::back_inserter(come));
  for (auto& id : gone) out.push_back({std::move(id), contract::ReceiptKind::Unshown});
  for (auto& id : come) out.push_back({std::move(id), contract::ReceiptKind::Shown});
  shown_ = target;
  return out;
}

std::vector<Receipt> Display::monitor(const std::optional<std::string>& key) {
  if (!key) return {};
  if (!monitor_key_) {
    monitor_key_ = key;
    return {};
  }
  if (*monitor_key_ == *key) return {};
  monitor_key_ = key;
  std::vector<Receipt> out;
  for (const std::string& id : shown_) out.push_back({id, contract::ReceiptKind::Unshown});
  // With shown_ emptied, settle() reports the still visible cards as Shown again.
  shown_.clear();
  auto again = settle();
  out.insert(out.end(), std::make_move_iterator(again.begin()), std::make_move_iterator(again.end()));
  return out;
}

}  // namespace tesk::display
