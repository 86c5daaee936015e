// The controller's own state: the held flag and its telling, the clears,
// the window reports without a session, the close requested and the close log.
#include "fixture.hpp"

#include "core/src/log_upload.hpp"

namespace session_test {
namespace {

// The smallest live session the tests need: an id and the organization, with the other fields left
// at their defaults.
session::LiveSession live_of(const char* id = session_a) {
  return session::LiveSession{.session_id = id, .organization_id = org};
}

// The flag is a watched value: borrow_and_update reads it and marks it as seen, and has_changed
// then reports just what was published afterwards. The first read therefore has to come before the
// calls of tell_held.
TEST(Controller, TheHeldFlagChangesOnlyWithTheSlots) {
  Rig rig;
  auto held = rig.controller.held_watch();
  EXPECT_FALSE(rig.controller.holds_session());
  EXPECT_FALSE(held.borrow_and_update());
  rig.controller.tell_held();
  rig.controller.tell_held();
  EXPECT_FALSE(held.has_changed());  // nothing changed, nobody woken
  rig.controller.put_live(live_of());
  // put_live publishes the change by itself, without a call of tell_held.
  EXPECT_TRUE(held.has_changed());
  EXPECT_TRUE(held.borrow_and_update());
  rig.controller.tell_held();
  EXPECT_FALSE(held.has_changed());
  // An empty value clears the live slot; with the other slots empty too, the flag falls back to
  // false.
  rig.controller.put_live(std::nullopt);
  EXPECT_FALSE(held.borrow_and_update());
  EXPECT_FALSE(rig.controller.holds_session());
}

TEST(Controller, WindowReportsWithoutALiveSessionChangeNothing) {
  Rig rig;
  rig.controller.session_window_monitor(std::string("DP-1"));
  rig.controller.session_window_visible(true);
  rig.controller.panel_whole_cards({"CardAAAAAAAAAAAAAAAAA1"});
  // Reports that come without a live session are dropped, not kept for later: no display is
  // created for them.
  EXPECT_FALSE(rig.controller.display());
  // With a live session they reach its display.
  rig.controller.put_live(live_of());
  rig.controller.session_window_monitor(std::string("DP-1"));
  rig.controller.session_window_visible(true);
  EXPECT_EQ(rig.controller.display()->monitor_key(), std::optional<std::string>("DP-1"));
  EXPECT_TRUE(rig.controller.display()->visible);
  // The capture starts after the accepted reports, so the list below holds the warnings of the
  // refused one alone.
  log::ScopedCapture capture;
  // A card id that is not accepted gets the report ignored with a warning, which gives the number
  // of cards and not their ids.
  rig.controller.panel_whole_cards({"short"});
  EXPECT_EQ(warnings_of(*capture, session_log_target),
            std::vector<std::string>{"session: a report of the panel ignored, with 1 cards"});
}

// The same button does two things: the first press, without a live session, shows the opening
// window, and the second, with one, asks whether to end it. The journal keeps the order.
TEST(Controller, TheCloseButtonAsksToEndALiveSessionAndOtherwiseForgetsTheEnded) {
  Rig rig;
  rig.controller.close_requested();
  rig.controller.put_live(live_of());
  rig.controller.close_requested();
  EXPECT_EQ(rig.windows->journal(), (std::vector<std::string>{"show_opening", "ask_to_end"}));
  EXPECT_TRUE(rig.controller.live());  // stays live until end_session
}

TEST(Controller, ForgetPersonClearsTheSlotsAndHoldsNothing) {
  Rig rig;
  // The mark is set by hand, with no interrupted record behind it, to show that forgetting the
  // person leaves such a mark alone.
  log_upload::SESSIONS_OF_THE_CORE.began(org, "Other");
  rig.controller.forget_person();
  EXPECT_FALSE(rig.controller.ended());
  EXPECT_FALSE(rig.controller.interrupted_slot());
  EXPECT_FALSE(rig.controller.offered_slot());
  EXPECT_FALSE(rig.controller.holds_session());
  // No interrupted record: the mark of the log upload is not touched.
  EXPECT_EQ(log_upload::SESSIONS_OF_THE_CORE.current(), (log_upload::SessionMark{org, "Other"}));
  // The mark lives in a global shared by the tests of this process, so it is cleared here before
  // another test reads it.
  log_upload::SESSIONS_OF_THE_CORE.ended("Other");
}

// Fills the slots through the controller's own steps and checks each one first, since an empty
// slot would make the checks after forget_person pass for nothing.
TEST(Controller, ForgetPersonEmptiesTheEndedTheInterruptedAndTheOfferedSlots) {
  Rig rig;
  // An ended session, an offer of the service's open session, and an
  // interrupted record of another.
  rig.controller.put_live(live_of(session_a));
  rig.rt.block_on(rig.controller.end());
  ASSERT_TRUE(rig.controller.ended());
  nlohmann::json open = SessionRoutes::open_body(session_a, "generic");
  // The service's answer names an open session this controller no longer has live, so
  // interrupted_session puts it into the offered slot.
  rig.routes.open({SessionRoutes::ok(open)});
  (void)rig.rt.block_on(rig.controller.interrupted_session());
  ASSERT_TRUE(rig.controller.offered_slot());
  rig.controller.put_live(live_of("SessBBBBBBBBBBBBBBBBB2"));
  rig.rt.block_on(rig.controller.interrupt_of("SessBBBBBBBBBBBBBBBBB2", session::Interruption::AppSwitch));
  ASSERT_TRUE(rig.controller.interrupted_slot());
  ASSERT_TRUE(rig.controller.offered_slot());
  auto held = rig.controller.held_watch();
  // No session is live at this point, yet the flag is true: the interrupted and offered sessions
  // count as held as well.
  ASSERT_TRUE(held.borrow_and_update());

  rig.controller.forget_person();
  EXPECT_FALSE(rig.controller.ended());
  EXPECT_FALSE(rig.controller.interrupted_slot());
  EXPECT_FALSE(rig.controller.offered_slot());
  EXPECT_FALSE(rig.controller.holds_session());
  EXPECT_FALSE(held.borrow_and_update());
  // Here an interrupted record existed, so its mark for the log upload is cleared together with
  // the slots.
  EXPECT_FALSE(log_upload::SESSIONS_OF_THE_CORE.current());
}

// Even a 200 is logged, as the expected answer to a close is 204. For a failure the line names the
// kind of error but not the reason: Suspended does not appear in it.
TEST(Controller, TheCloseIsLoggedUnlessAnswered204) {
  struct Case {
    rest::Sent sent;
    std::vector<std::string> warnings;
  };
  std::vector<Case> cases;
  cases.push_back({rest::Response{.status = 204}, {}});
  cases.push_back({rest::Response{.status = 200}, {"session: the close was answered with 200"}});
  cases.push_back({std::unexpected(RequestError::unreachable()), {"session: the close got no answer: Unreachable"}});
  cases.push_back({std::unexpected(RequestError::refused(contract::RefusalReason::Suspended)),
                   {"session: the close got no answer: Refused"}});
  for (const auto& c : cases) {
    log::ScopedCapture capture;
    SessionController::log_close(c.sent);
    EXPECT_EQ(warnings_of(*capture, session_log_target), c.warnings);
  }
  // The request itself: the body and the route of the session's organization.
  Rig rig;
  auto closing = rig.controller.request_close(true, 17, live_of());
  rig.rt.block_on(std::move(closing));
  ASSERT_EQ(rig.routes.closes().size(), 1u);
  // The body is compared as exact text, so an added field or another key order fails. The first
  // argument, true, gives the reason call_ended, and 17 becomes last_turn_number.
  EXPECT_EQ(rig.routes.close_requests()[0].body,
            R"({"last_turn_number":17,"reason":"call_ended","session_id":"SessAAAAAAAAAAAAAAAAA1"})");
}

// The close is never repeated: one dropped on its way is sent once, even
// where an earlier close left a connection open.
TEST(Controller, ACloseDroppedOnItsWayIsSentOnce) {
  Rig rig;
  // The scripted answers are used in order: the first close gets its 204, the second has its
  // connection dropped.
  rig.routes.close({Response{.status = 204}, Response{.drop = true}});
  auto answered = rig.controller.request_close(false, 3, live_of());
  rig.rt.block_on(std::move(answered));
  log::ScopedCapture capture;
  auto dropped = rig.controller.request_close(false, 4, live_of());
  rig.rt.block_on(std::move(dropped));
  const auto closes = rig.routes.closes();
  // One entry for each call of request_close; a silent retry of the dropped one would make it
  // three.
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(closes[1]["last_turn_number"], 4);
  EXPECT_EQ(warnings_of(*capture, session_log_target),
            std::vector<std::string>{"session: the close got no answer: Unreachable"});
}

TEST(Controller, WithoutABufferFolderThereIsNoSweepAndSessionsStillStart) {
  Rig rig;
  EXPECT_FALSE(rig.controller.sweep());
  EXPECT_EQ(rig.start(Rig::input()), SessionStart::of(SessionStartState::Started));
  // The turn receives no sweep either, so code that works from its spec has to accept an empty
  // one.
  EXPECT_FALSE(rig.turn(0)->spec.sweep);
  SessionPorts with_folder = rig.ports();
  with_folder.buffer_folder = std::filesystem::path("/nonexistent/buffer");
  // A second controller is built from the changed ports, while the rig's own keeps running without
  // a folder. The path does not have to exist for the sweep to be made.
  SessionController sessions(with_folder);
  ASSERT_TRUE(sessions.sweep());
  EXPECT_EQ(sessions.sweep()->root(), std::filesystem::path("/nonexistent/buffer"));
}

}  // namespace
}  // namespace session_test
