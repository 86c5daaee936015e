// The card display's receipts, scenario by scenario.
#include <gtest/gtest.h>

#include "core/src/display.hpp"

namespace tesk::display {
namespace {

using contract::ReceiptKind;
const auto S = ReceiptKind::Shown;
const auto U = ReceiptKind::Unshown;
using Receipts = std::vector<Receipt>;

Display with_cards(std::initializer_list<const char*> ids) {
  Display d;
  for (const char* id : ids) d.add_card(id);
  return d;
}

TEST(Display, NothingIsShownUntilTheWindowIsVisibleThenTheReportedCardsFollowAtOnce) {
  Display d = with_cards({"A", "B", "C"});
  EXPECT_EQ(d.whole_cards({"B", "A"}), Receipts{});
  d.visible = true;
  EXPECT_EQ(d.settle(), (Receipts{{"A", S}, {"B", S}}));
  // The same report again gives nothing.
  EXPECT_EQ(d.whole_cards({"A", "B"}), Receipts{});
}

TEST(Display, CardsOfOtherSessionsAndRepeatedIdsAreReceiptedOnceOrNotAtAll) {
  Display d = with_cards({"A"});
  d.visible = true;
  EXPECT_EQ(d.whole_cards({"A", "A", "ghost"}), (Receipts{{"A", S}}));
}

TEST(Display, UnshownComeFirstThenShownEachInByteOrder) {
  Display d = with_cards({"A", "B", "a", "b"});
  d.visible = true;
  EXPECT_EQ(d.whole_cards({"b", "A"}), (Receipts{{"A", S}, {"b", S}}));
  EXPECT_EQ(d.whole_cards({"B", "a"}), (Receipts{{"A", U}, {"b", U}, {"B", S}, {"a", S}}));
  // An empty report while visible unshows everything.
  EXPECT_EQ(d.whole_cards({}), (Receipts{{"B", U}, {"a", U}}));
}

TEST(Display, HidingTheWindowUnshowsAndShowingItAgainShowsTheSameCards) {
  Display d = with_cards({"A", "B"});
  d.visible = true;
  d.whole_cards({"A", "B"});
  d.visible = false;
  EXPECT_EQ(d.settle(), (Receipts{{"A", U}, {"B", U}}));
  EXPECT_EQ(d.whole_cards({"A"}), Receipts{});  // still hidden
  d.visible = true;
  EXPECT_EQ(d.settle(), (Receipts{{"A", S}}));
}

TEST(Display, AMoveToAnotherMonitorUnshowsAndShowsAgainTheFirstKeyAndNoKeyChangeNothing) {
  Display d = with_cards({"A", "B"});
  d.visible = true;
  d.whole_cards({"A", "B"});
  EXPECT_EQ(d.monitor("DP-1"), Receipts{});  // the first key
  EXPECT_EQ(d.monitor("DP-1"), Receipts{});
  EXPECT_EQ(d.monitor(std::nullopt), Receipts{});
  EXPECT_EQ(d.monitor_key(), std::optional<std::string>("DP-1"));
  EXPECT_EQ(d.monitor("HDMI-1"), (Receipts{{"A", U}, {"B", U}, {"A", S}, {"B", S}}));
  EXPECT_EQ(d.monitor_key(), std::optional<std::string>("HDMI-1"));
  // While hidden a move gives only what was shown (nothing).
  d.visible = false;
  d.settle();
  EXPECT_EQ(d.monitor("DP-1"), Receipts{});
}

TEST(Display, TheEndOfTheSessionUnshowsEveryShownCardAndNothingAfter) {
  Display d = with_cards({"A", "B"});
  d.visible = true;
  d.whole_cards({"B"});
  d.visible = false;
  EXPECT_EQ(d.settle(), (Receipts{{"B", U}}));
  EXPECT_EQ(d.settle(), Receipts{});
}

}  // namespace
}  // namespace tesk::display
