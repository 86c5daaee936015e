// The summary, history and transcript commands through the command bridge on
// the headless framework, over the real session controller, organization
// controller and service kit.
#include "core/tests/session/fixture.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "framework/headless/headless_app.hpp"
#include "testkit/temp_dir.hpp"

namespace summary_test {
namespace {

using namespace session_test;
using tesk::Json;
using nlohmann::json;

// A 22-character id for past sessions, kept apart from session_a, the id the controller's own
// session carries once it has ended.
const char* session_b = "SessBBBBBBBBBBBBBBBBB2";
const std::string ended_summary = std::string("/organizations/org-1/sessions/") + session_a + "/summary";

// Puts the command bridge between the headless app and the Rig's real controllers. A command goes
// from the app's handler to the bridge, which finds the controllers through the slot. The bridge
// is built on the slot, and the slot on the receiving end of the channel, hence the order in the
// constructor.
struct Bridge : Rig {
  Bridge() {
    auto [tx, rx] = core_channel();
    sender.emplace(std::move(tx));
    slot.emplace(rx);
    bridge.emplace(*slot, rt.executor());
    // The handler reads app through this when a call arrives, not when it is made: app is still
    // null while the HeadlessApp is being constructed.
    app = std::make_unique<framework::HeadlessApp>(
        application_configuration({}),
        framework::Handlers{.command = [this](const framework::Call& c) { return bridge->handle_command(*app, c); }});
    EXPECT_TRUE(app->start().has_value());
    core.organization = organization;
    core.session = controller;
    // Both controllers are put into core before it is sent, so the commands of a test find them
    // from the first call on.
    sender->send(core);
  }
  // Bridge's members are destroyed before those of its base Rig, where rt lives. Stopping the
  // runtime here comes before app, bridge and slot go away, so work still on it does not meet
  // destroyed objects.
  ~Bridge() { rt.stop(); }

  // Takes the whole way of a window's call, the capability table included. An error is therefore
  // either the table's refusal or the bridge's argument error, while a state such as "refused"
  // comes back as a value.
  std::expected<Json, std::string> call(const std::string& command, const std::string& window,
                                        Json args = Json::object()) {
    return app->call_and_wait(window, command, std::move(args), 20s);
  }
  // The serving code itself, as if the capability table had let any window through.
  Json serve(const std::string& command, const std::string& window, Json args = Json::object()) {
    const Command* c = find_command(command);
    EXPECT_NE(c, nullptr);
    Answer a = rt.block_on(serve_task(*c, *slot, CallContext{app.get(), window, std::move(args)}));
    // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns a
    // value. On an error the failure is recorded and a null Json goes back.
    EXPECT_TRUE(a.has_value()) << command;
    return a ? *a : Json();
  }
  // Counts what the kit has received since it was made. Tests compare it before and after a step
  // to show that nothing was asked.
  std::size_t requests() { return kit.requests().size(); }

  Core core;
  // Optional because the two channel ends exist only inside the constructor. Members go in reverse
  // order, so app is destroyed first, then the bridge, and the slot it was built on after it.
  std::optional<CoreSender> sender;
  std::optional<CoreSlot> slot;
  std::optional<CommandBridge> bridge;
  std::unique_ptr<framework::HeadlessApp> app;
};

Json state_of(const char* state) { return Json{{"state", state}}; }

Json history_line() {
  return Json{{"sessionId", session_b},  {"startedAt", "2026-03-02T10:00:00Z"}, {"sessionTimeMs", 1000},
              {"customerName", "Acme"},  {"summaryState", "ready"},            {"retryAllowed", false},
              {"missingHalf", nullptr},  {"transcriptDownloadable", true}};
}

// Eight commands from two windows make 16 calls: the six commands granted to one window are each
// refused once by the table, and the other ten calls are served.
TEST(SummaryCommands, EachIsServedToTheWindowsGrantedIt) {
  Bridge t;
  struct Case {
    const char* command;
    std::vector<const char*> granted;
    Json args;
  };
  const Json id{{"sessionId", session_b}};
  const std::vector<Case> cases{
      {"session_summary", {"session"}, Json::object()},
      {"retry_session_summary", {"session"}, Json::object()},
      {"history_summary", {"session"}, id},
      {"history_list", {"opening"}, Json::object()},
      {"delete_history_session", {"opening"}, id},
      {"open_history", {"opening"}, Json{{"session", history_line()}}},
      {"retry_history_summary", {"opening", "session"}, id},
      {"download_transcript", {"opening", "session"}, id},
  };
  // With no path as its answer, a save dialog counts as cancelled and no file is written.
  t.app->set_save_dialog_answer(std::nullopt);
  for (const Case& c : cases) {
    for (const char* window : {"opening", "session"}) {
      SCOPED_TRACE(std::string(c.command) + " from " + window);
      auto answer = t.call(c.command, window, c.args);
      // Searching for a string_view compares the text. Two const char* would be compared by
      // address.
      if (std::find(c.granted.begin(), c.granted.end(), std::string_view(window)) == c.granted.end()) {
        EXPECT_EQ(answer, std::unexpected("Command " + std::string(c.command) + " not allowed by ACL"));
      } else {
        // Being served only means that a value came back. No session has ended here and no summary
        // is routed, so the state inside may well be "refused" or a failure.
        ASSERT_TRUE(answer.has_value()) << answer.error();
      }
    }
  }
}

// Uses serve to pass by the table, which leaves the check inside each command as the only one. The
// two commands open to both windows are tried from "tray" instead.
TEST(SummaryCommands, TheWindowIsCheckedBeforeAnythingIsAsked) {
  Bridge t;
  const Json id{{"sessionId", session_b}};
  const std::size_t before = t.requests();
  EXPECT_EQ(t.serve("session_summary", "opening"), state_of("refused"));
  EXPECT_EQ(t.serve("retry_session_summary", "opening"), state_of("refused"));
  EXPECT_EQ(t.serve("history_summary", "opening", id), state_of("refused"));
  EXPECT_EQ(t.serve("history_list", "session"), state_of("refused"));
  EXPECT_EQ(t.serve("delete_history_session", "session", id), state_of("refused"));
  EXPECT_EQ(t.serve("retry_history_summary", "tray", id), state_of("refused"));
  EXPECT_EQ(t.serve("download_transcript", "tray", id), state_of("failed"));
  EXPECT_EQ(t.serve("open_history", "session", Json{{"session", history_line()}}), Json(nullptr));
  EXPECT_EQ(t.requests(), before);
  EXPECT_TRUE(t.app->save_dialogs().empty());
  auto journal = t.windows->journal();
  // open_history answers null when it opens a line as well as when it refuses one, so only the
  // journal tells the two apart.
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "show_history"), 0);
}

TEST(SummaryCommands, TheEndedSessionsSummaryIsAskedAgainEachTime) {
  Bridge t;
  // No session ended yet: refused, nothing asked.
  const std::size_t before = t.requests();
  EXPECT_EQ(t.call("session_summary", "session"), state_of("refused"));
  EXPECT_EQ(t.call("retry_session_summary", "session"), state_of("refused"));
  EXPECT_EQ(t.requests(), before);

  ASSERT_EQ(t.start(Rig::input()), SessionStart::of(SessionStartState::Started));
  t.rt.block_on(t.controller.end());
  // The routes below are built on session_a, so the test stops here if another session, or none,
  // was left as the ended one.
  ASSERT_EQ(t.controller.ended(), (EndedSession{org, session_a}));
  // A 409 means "preparing" by its status alone: the body is not even JSON.
  t.kit.route("GET", ended_summary, Response{.status = 409, .body = "anything"});
  // The unknown key "later" does not spoil a summary, unlike an extra key in a history line.
  t.kit.route("POST", ended_summary + "/retries",
              Response{.status = 202,
                       .body = R"({"summary_state":"unavailable","retry_allowed":false,"close_reason":"rep_ended",)"
                               R"("missing_half":null,"result":null,"later":true})"});
  const Json preparing{{"state", "preparing"}, {"result", nullptr}, {"missingHalf", nullptr}, {"closeReason", nullptr}};
  EXPECT_EQ(t.call("session_summary", "session"), preparing);
  EXPECT_EQ(t.call("session_summary", "session"), preparing);
  EXPECT_EQ(t.call("retry_session_summary", "session"),
            (Json{{"state", "unavailable"}, {"retryAllowed", false}, {"closeReason", "rep_ended"}}));
  std::size_t asked = 0;
  // The prefix also matches the path ending in /retries: two GETs and one POST give 3, so the
  // second "preparing" was asked for and not remembered.
  for (const auto& r : t.kit.requests()) asked += r.path.starts_with(ended_summary);
  EXPECT_EQ(asked, 3u);
  // A failed answer leaves the ended session in place.
  t.kit.route("GET", ended_summary, Response{.status = 500});
  EXPECT_EQ(t.call("session_summary", "session"), state_of("unreachable"));
  EXPECT_EQ(t.controller.ended(), (EndedSession{org, session_a}));
}

TEST(SummaryCommands, HistoryListAndOpen) {
  Bridge t;
  t.kit.route("GET", "/organizations/org-1/history",
              Response{.status = 200,
                       .body = json{{"sessions",
                                     json::array({json{{"session_id", session_b},
                                                       {"started_at", "2026-03-02T10:00:00Z"},
                                                       {"session_time_ms", 1000},
                                                       {"customer_name", "Acme"},
                                                       {"summary_state", "ready"},
                                                       {"retry_allowed", false},
                                                       {"missing_half", nullptr},
                                                       {"transcript_downloadable", true}}})}}
                                   .dump()});
  auto listed = t.call("history_list", "opening");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  const Json expected{{"state", "listed"}, {"sessions", Json::array({history_line()})}};
  // Comparing the dumps makes the written order of the keys count too, not just their values.
  EXPECT_EQ(listed->dump(), expected.dump());
  // The line the list gave opens the session window.
  EXPECT_EQ(t.call("open_history", "opening", Json{{"session", (*listed)["sessions"][0]}}), Json(nullptr));
  auto journal = t.windows->journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "show_history"), 1);
  // A line out of its form is the bridge's argument error.
  Json extra = history_line();
  extra["more"] = 1;
  Json no_name = history_line();
  no_name.erase("customerName");
  // The wrong type, null, one key too many and one too few fail while the argument is decoded,
  // before the command runs, so the count of shown lines stays at 1 below.
  for (const Json& bad : {Json(5), Json(nullptr), extra, no_name}) {
    auto answer = t.call("open_history", "opening", Json{{"session", bad}});
    ASSERT_FALSE(answer.has_value()) << bad.dump();
    EXPECT_TRUE(answer.error().starts_with("invalid args `session` for command `open_history`: ")) << answer.error();
  }
  EXPECT_FALSE(t.call("history_summary", "session", Json{{"sessionId", 5}}).has_value());
  journal = t.windows->journal();
  EXPECT_EQ(std::count(journal.begin(), journal.end(), "show_history"), 1);
}

TEST(SummaryCommands, TheTranscriptGoesThroughTheSaveDialogOfTheCallingWindow) {
  Bridge t;
  testkit::TempDir dir("transcript-command");
  const std::string route = std::string("/organizations/org-1/sessions/") + session_b + "/transcript";
  t.kit.route("GET", route,
              Response{.status = 200,
                       .headers = {{"content-disposition", "attachment; filename=\"transcricao-acme.txt\""}},
                       .body = "Rep: Oi"});
  // The answer is set before the call because the dialog opens while the command runs.
  t.app->set_save_dialog_answer(dir / "saved.txt");
  EXPECT_EQ(t.call("download_transcript", "session", Json{{"sessionId", session_b}}), state_of("saved"));
  t.app->set_save_dialog_answer(std::nullopt);
  EXPECT_EQ(t.call("download_transcript", "opening", Json{{"sessionId", session_b}}), state_of("cancelled"));
  const auto dialogs = t.app->save_dialogs();
  // The cancelled download opened its dialog too, hence two. The check is fatal because both
  // entries are indexed next.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].parent, std::optional<std::string>("session"));
  EXPECT_EQ(dialogs[1].parent, std::optional<std::string>("opening"));
  // The proposed name is the one from the content-disposition header, without its quotes.
  EXPECT_EQ(dialogs[0].default_name, "transcricao-acme.txt");
  std::ifstream in(dir / "saved.txt");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_EQ(s.str(), "Rep: Oi");
}

}  // namespace
}  // namespace summary_test
