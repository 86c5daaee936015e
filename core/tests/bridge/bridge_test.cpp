// The command bridge end to end on the headless framework: grant check,
// argument refusals, reaching the Core, and the start-up handshake.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>

#include "base/src/log.hpp"
#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "framework/headless/headless_app.hpp"

namespace tesk {
namespace {

using framework::HeadlessApp;
using namespace std::chrono_literals;

// Joins a headless app to a real CommandBridge through a Core slot that starts empty. A test then
// chooses the slot's fate: publish() fills it, composition_failed() closes it unfilled, and doing
// neither leaves commands that need the Core waiting.
class Bridge : public ::testing::Test {
 protected:
  // The configuration is a parameter so that a derived fixture can change the grants before the
  // app starts.
  explicit Bridge(framework::AppConfig config = application_configuration({})) {
    auto [tx, rx] = core_channel();
    sender_.emplace(std::move(tx));
    slot_.emplace(rx);
    bridge_.emplace(*slot_, runtime_.executor());
    app_ = std::make_unique<HeadlessApp>(
        std::move(config), framework::Handlers{.command = [this](const framework::Call& c) {
          // app_ is read when a command arrives and not when the lambda is made, so it is fine
          // that app_ is still being assigned here.
          return bridge_->handle_command(*app_, c);
        }});
    // EXPECT and not ASSERT, because a fatal assertion returns from its function in a way a
    // constructor does not allow.
    EXPECT_TRUE(app_->start().has_value());
  }
  // Members go in reverse order of declaration, so app_ would be destroyed before runtime_ while
  // tasks could still be running. Stopping the runtime here closes that gap.
  ~Bridge() override {
    runtime_.stop();  // no task may answer into a destroyed app
  }

  // Waits up to 5 s for the answer. A refusal comes back as the error text, which the tests
  // compare word for word.
  std::expected<Json, std::string> call(const std::string& window, const std::string& command,
                                        Json args = Json::object()) {
    return app_->call_and_wait(window, command, std::move(args), 5s);
  }
  // Sends a Core with nothing set up: no organization and no live session. The answers expected
  // after publish() rest on that state.
  void publish() { sender_->send(Core{}); }
  // Dropping the sender before anything was sent is how the slot learns that no Core will come.
  // After publish() the same reset does no harm.
  void composition_failed() { sender_.reset(); }

  Runtime runtime_{4};
  // Optional so that a test can destroy the sender while the slot and the bridge live on.
  std::optional<CoreSender> sender_;
  std::optional<CoreSlot> slot_;
  std::optional<CommandBridge> bridge_;
  std::unique_ptr<HeadlessApp> app_;
};

// args is JSON text parsed for each row, and text is the complete error expected, not a part of
// it.
struct Refusal {
  const char* window;
  const char* command;
  const char* args;
  const char* text;
};

// No Core is published here, so each refusal has to be settled before the bridge waits for one.
// The order is the grant first, then the arguments.
TEST_F(Bridge, RefusesWithTheTextOfTheFirstFailingStep) {
  // Numbers sit just past their limits: 4294967296 is 2^32, one more than a u32 holds. For unknown
  // texts, \"Sales\" is quoted while muted-speech, with its hyphen, is reported by its length of
  // 12. In the support request rows text, includeLog and kind are corrected one after another,
  // which shows the order they are read in.
  const Refusal cases[] = {
      // Not granted to the calling window: refused before any program code.
      {"opening", "quit_app", "{}", "Command quit_app not allowed by ACL"},
      {"session", "start_session", R"({"appId":"zoom"})", "Command start_session not allowed by ACL"},
      {"opening", "frame:clipboard_write_text", R"({"text":"x"})",
       "Command frame:clipboard_write_text not allowed by ACL"},
      // A name that nobody has is "not allowed", not "not found".
      {"opening", "greet_cor", "{}", "Command greet_cor not allowed by ACL"},
      {"session", "GREET_CORE", "{}", "Command GREET_CORE not allowed by ACL"},
      // A missing key.
      {"opening", "start_session", "{}",
       "invalid args `appId` for command `start_session`: command start_session missing required key appId"},
      {"opening", "desktop_sign_out", R"({"confirmed":null})",
       "invalid args `confirmed` for command `desktop_sign_out`: invalid type: null, expected a value of its type"},
      // A wrong JSON type.
      {"opening", "choose_organization", R"({"index":"1"})",
       "invalid args `index` for command `choose_organization`: invalid type: string \"1\", expected u64"},
      {"opening", "choose_organization", R"({"index":-1})",
       "invalid args `index` for command `choose_organization`: invalid value: integer `-1`, expected u64"},
      {"opening", "choose_organization", R"({"index":1.5})",
       "invalid args `index` for command `choose_organization`: invalid type: floating point `1.5`, expected u64"},
      {"session", "panel_whole_cards", R"({"cardIds":["a",7]})",
       "invalid args `cardIds` for command `panel_whole_cards`: invalid type: integer `7`, expected a string"},
      {"opening", "report_window_error", R"({"code":"E1","line":4294967296})",
       "invalid args `line` for command `report_window_error`: invalid value: integer `4294967296`, expected u32"},
      // An enumeration: a number is a wrong type, an unknown text gets the
      // unknown-value text (quoted when short and simple, else its length).
      {"opening", "start_session", R"({"appId":"zoom","columnTemplate":3})",
       "invalid args `columnTemplate` for command `start_session`: invalid type: integer `3`, expected a string"},
      {"opening", "start_session", R"({"appId":"zoom","columnTemplate":"Sales"})",
       "invalid args `columnTemplate` for command `start_session`: unknown ColumnTemplate value, got \"Sales\""},
      {"opening", "dismiss_one_time_notice", R"({"kind":"muted-speech"})",
       "invalid args `kind` for command `dismiss_one_time_notice`: unknown OneTimeNotice value, got a string of "
       "12 characters"},
      // The first unreadable key in declaration order is the one named.
      {"opening", "send_support_request", R"({"kind":"nope","includeLog":"yes","text":5})",
       "invalid args `text` for command `send_support_request`: invalid type: integer `5`, expected a string"},
      {"opening", "send_support_request", R"({"kind":"nope","text":"help"})",
       "invalid args `includeLog` for command `send_support_request`: command send_support_request missing required "
       "key includeLog"},
      {"opening", "send_support_request", R"({"kind":"x","includeLog":true,"text":"help"})",
       "invalid args `kind` for command `send_support_request`: unknown SupportRequestKind value, got \"x\""},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.command + " " + c.args);
    auto answer = call(c.window, c.command, Json::parse(c.args));
    // The streamed message is evaluated only when the assertion fails, so the dump is reached only
    // when there is an answer to dump.
    ASSERT_FALSE(answer.has_value()) << answer->dump();
    EXPECT_EQ(answer.error(), c.text);
  }
  // No refusal ran serving code: nothing was emitted.
  EXPECT_TRUE(app_->emitted().empty());
}

// An optional argument may be left out, be null or carry a value. The three rows cover these forms
// for columnTemplate.
TEST_F(Bridge, OptionalArgumentsAcceptAbsentAndNull) {
  // start_session needs the Core; without this the calls would wait for it instead of showing that
  // the arguments were read.
  publish();
  for (const char* args : {R"({"appId":"zoom"})", R"({"appId":"zoom","columnTemplate":null,"crmRecord":null})",
                           R"({"appId":"zoom","columnTemplate":"generic","meetingContext":"x"})"}) {
    SCOPED_TRACE(args);
    auto answer = call("opening", "start_session", Json::parse(args));
    // Read fine: a Core without an organization answers "failed".
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, Json::parse(R"({"state":"failed"})"));
  }
}

// The rows cover an extra key, an unknown crmSystem, a folder choice lacking a key, an unknown
// kind and a missing externalId. Each must be refused while its arguments are read, although a
// Core is there to serve the command.
TEST_F(Bridge, RecordArgumentsWithAForeignOrMissingKeyAreRefusedBeforeServing) {
  publish();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"start_session", R"({"appId":"a","crmRecord":{"crmSystem":"hubspot","externalId":"x","name":"n"}})"},
      {"start_session", R"({"appId":"a","crmRecord":{"crmSystem":"zoho","externalId":"x"}})"},
      {"start_session", R"({"appId":"a","folderChoice":{"kind":"folder"}})"},
      {"start_session", R"({"appId":"a","folderChoice":{"kind":"shelf"}})"},
      {"load_crm_context", R"({"crmRecord":{"crmSystem":"hubspot"}})"},
  };
  for (const auto& [command, args] : cases) {
    SCOPED_TRACE(args);
    auto answer = call("opening", command, Json::parse(args));
    ASSERT_FALSE(answer.has_value());
    // The rows don't name the argument they expect to fail, so it is found from the text: a row
    // that mentions folderChoice is about that key, the others are about crmRecord.
    const std::string key = args.find("folderChoice") != std::string::npos ? "folderChoice" : "crmRecord";
    // rfind with position 0 tests for a prefix. The reason that follows the prefix is left open
    // and is printed on failure.
    EXPECT_EQ(answer.error().rfind("invalid args `" + key + "` for command `" + command + "`: ", 0), 0u)
        << answer.error();
  }
  // The counterpart to the refused rows: a record with exactly crmSystem and externalId is
  // accepted and reaches serving.
  EXPECT_EQ(call("opening", "load_crm_context", Json::parse(R"({"crmRecord":{"crmSystem":"hubspot","externalId":"x"}})")),
            Json(nullptr));
  EXPECT_EQ(call("opening", "search_crm_customer", Json::parse(R"({"term":"acme"})")),
            Json::parse(R"({"state":"unavailable"})"));
}

// Grants the opening window a name that is not in the command table. The call then passes the
// capability check and has to be turned down by the handler itself.
class BridgeWithUnknownGrant : public Bridge {
 protected:
  // Static because it runs to build the base class's argument, before any part of this object
  // exists.
  static framework::AppConfig config() {
    auto c = application_configuration({});
    c.capabilities.grant("mystery", {"opening"});
    return c;
  }
  BridgeWithUnknownGrant() : Bridge(config()) {}
};

TEST_F(BridgeWithUnknownGrant, AGrantedNameTheHandlerDoesNotKnowIsNotFound) {
  auto answer = call("opening", "mystery");
  ASSERT_FALSE(answer.has_value());
  // The line break after the name belongs to the text. It differs from the \"not allowed by ACL\"
  // refusal, so the two steps can be told apart.
  EXPECT_EQ(answer.error(), "Command mystery\n not found");
}

// Commands that need the Core are held, not refused, while composition is still running. Both
// windows have one waiting, and a single publication must release the two of them.
TEST_F(Bridge, AsyncCommandsThatNeedTheCoreWaitForPublication) {
  // app_->call returns at once with a pending call, unlike the fixture's call(), which waits for
  // the answer.
  auto waiting = app_->call("opening", "sign_in_state");
  auto other = app_->call("session", "end_session");
  // Commands that need no Core answer meanwhile.
  EXPECT_EQ(call("opening", "client_platform"), Json("macos"));
  // Pumps for 200 ms and expects the condition to stay false; a command that answered without the
  // Core would end the wait early.
  EXPECT_FALSE(app_->pump_until([&] { return waiting->answered(); }, 200ms));

  publish();
  ASSERT_TRUE(app_->pump_until([&] { return waiting->answered() && other->answered(); }));
  // The wait is over but this command still ends in an error, the text for a command that is not
  // served. The comparison uses the same helper that builds it.
  EXPECT_EQ(*waiting->answer, std::unexpected(not_served_text("sign_in_state")));
  EXPECT_EQ(*other->answer, Json(nullptr));  // nothing live: nothing to end
  // After publication and with the sender gone, the Core is still there.
  sender_.reset();
  // The slot keeps the Core it was given, so losing the sender counts as a failed start only if
  // nothing was sent before.
  EXPECT_EQ(call("opening", "organization_state"), Json::parse(R"({"state":"idle"})"));
}

// Losing the sender must wake a command that is already waiting, and must also answer those that
// come later, as the session_summary call shows. Otherwise a window would wait for an answer
// without end.
TEST_F(Bridge, AFailedCompositionReleasesWaitersWithTheCoreDidNotStart) {
  auto waiting = app_->call("opening", "sign_in_state");
  EXPECT_FALSE(app_->pump_until([&] { return waiting->answered(); }, 100ms));
  composition_failed();
  ASSERT_TRUE(app_->pump_until([&] { return waiting->answered(); }));
  EXPECT_EQ(*waiting->answer, std::unexpected(std::string("the core did not start")));
  EXPECT_EQ(call("session", "session_summary"), std::unexpected(std::string("the core did not start")));
  // Argument refusals still come first.
  EXPECT_EQ(call("opening", "choose_organization").error(),
            "invalid args `index` for command `choose_organization`: command choose_organization missing required "
            "key index");
}

// Nothing is published until near the end, so an answer before that point shows that the command
// does not wait for the Core.
TEST_F(Bridge, BeforePublicationCommandsWithoutTheCoreAnswerAndSynchronousOnesAnswerNull) {
  for (const char* command : {"keep_session_open", "continue_session"}) {
    EXPECT_EQ(call("session", command), Json(nullptr)) << command;
  }
  EXPECT_EQ(call("session", "panel_whole_cards", {{"cardIds", {"a", "b"}}}), Json(nullptr));
  EXPECT_EQ(call("session", "client_platform"), Json("macos"));
  // greet_core is asynchronous, yet it needs no Core: the two properties are independent.
  auto greeting = call("session", "greet_core");
  ASSERT_TRUE(greeting.has_value()) << greeting.error();
  // Answered at once (no Core).
  EXPECT_EQ(call("opening", "reduced_transparency"), Json(false));
  EXPECT_EQ(call("opening", "capture_exclusion"), Json::parse(R"({"state":"unverifiable"})"));

  publish();
  // Publication makes no difference to a synchronous command; it answers null as before.
  EXPECT_EQ(call("session", "keep_session_open"), Json(nullptr));
}

// With a core that never starts, the order of the two steps shows in the
// answer: a command that checks the calling window first gives another
// window its refusal, every other command (and the served window) gets the
// slot's text. The serving code is called past the capability table.
TEST_F(Bridge, TheWindowIsCheckedBeforeTheCoreExactlyWhereTheTableSaysSo) {
  // served is the one window the command works for, and refusal is what any other caller gets.
  // Some refusals are errors and others are ordinary JSON answers, hence the full Answer type.
  struct WindowFirst {
    const char* served;
    Answer refusal;
  };
  // fails builds an error answer and answers builds a successful one from JSON text. A page sees
  // the second kind as a normal result whose state or outcome tells of the refusal.
  auto fails = [](const char* text) { return Answer(std::unexpected(std::string(text))); };
  auto answers = [](const char* json) { return Answer(Json::parse(json)); };
  const WindowFirst shortcuts{"opening", fails("the global shortcuts are the opening window's")};
  const WindowFirst taskbar{"opening", fails("the taskbar button's option is the opening window's")};
  const WindowFirst summary{"session", answers(R"({"state":"refused"})")};
  const WindowFirst update{"opening", answers(R"({"state":"failed"})")};
  // Commands listed here check the window before the Core. One that needs the Core and is missing
  // from the map is expected to give the slot's text to all windows, so a command that gains a
  // window check needs a row.
  const std::map<std::string_view, WindowFirst> window_first{
      {"stored_sign_in", {"opening", fails("the stored sign-in is the opening window's")}},
      {"desktop_sign_out", {"opening", answers(R"({"outcome":"failed"})")}},
      {"interrupted_session", {"opening", answers(R"({"state":"none"})")}},
      {"resume_session", {"opening", answers(R"({"state":"failed"})")}},
      {"open_history", {"opening", answers("null")}},
      {"history_list", {"opening", answers(R"({"state":"refused"})")}},
      {"update_now", update},
      {"check_for_update", update},
      {"update_state", {"opening", answers(R"({"version":"0.1.18","ready":false})")}},
      {"global_shortcuts", shortcuts},
      {"change_global_shortcut", shortcuts},
      {"restore_global_shortcuts", shortcuts},
      {"taskbar_button", taskbar},
      {"set_taskbar_button", taskbar},
      {"session_summary", summary},
      {"retry_session_summary", summary},
      {"history_summary", summary},
      {"quit_app", {"session", fails("quitting after the end is the session window's")}},
  };
  // Closes the slot before anything is served, so a command that gets as far as the Core answers
  // at once and block_on below doesn't hang.
  composition_failed();
  const Answer did_not_start = fails("the core did not start");
  // Runs the serving task directly with an empty argument object. Commands with required keys can
  // be served this way because the expected answers are settled before their arguments matter.
  auto serve = [&](const Command& c, const char* window) {
    return runtime_.block_on(serve_task(c, *slot_, CallContext{app_.get(), window, Json::object()}));
  };
  std::size_t checked_first = 0;
  for (const Command& c : command_table()) {
    // Synchronous commands and those without a need for the Core don't ask the slot, so the order
    // of the two steps can't show in them.
    if (c.synchronous() || !c.needs_core()) continue;
    SCOPED_TRACE(std::string(c.name));
    auto first = window_first.find(c.name);
    if (first == window_first.end()) {
      // The tray label stands for a caller that is neither of the two windows; it gets the same
      // text.
      for (const char* window : {"opening", "session", "tray"}) EXPECT_EQ(serve(c, window), did_not_start) << window;
      continue;
    }
    ++checked_first;
    const char* other = std::string_view(first->second.served) == "opening" ? "session" : "opening";
    EXPECT_EQ(serve(c, other), first->second.refusal);
    // An empty label must count as a wrong window, not as an unknown one that is let through.
    EXPECT_EQ(serve(c, ""), first->second.refusal);
    // The served window passes its check and then meets the closed slot, which proves that the
    // check comes first and is not the last word.
    EXPECT_EQ(serve(c, first->second.served), did_not_start);
  }
  // Catches a row whose name is not in the table, or whose command is skipped above. Such a row
  // would otherwise go untested without notice.
  EXPECT_EQ(checked_first, window_first.size());
}

// A binary without an updater: the check and the update now each answer
// "failed" with a warning of their own; the state says nothing is ready.
TEST_F(Bridge, TheUpdateCommandsWithoutAnUpdaterAnswerFailedAndWarn) {
  publish();
  // Placed before the calls, since it has to be in force when the warnings are written.
  log::ScopedCapture capture;
  EXPECT_EQ(call("opening", "check_for_update"), (Json{{"state", "failed"}}));
  EXPECT_EQ(call("opening", "update_now"), (Json{{"state", "failed"}}));
  EXPECT_EQ(call("opening", "update_state"), (Json{{"version", "0.1.18"}, {"ready", false}}));
  // Two messages for three calls: update_state reports its answer without a warning.
  EXPECT_EQ(capture->messages("tesk_lib::update"),
            (std::vector<std::string>{"update: the check now has no updater in this binary",
                                      "update: update now has no updater in this binary"}));
}

// The answer and the event carry the same payload, and the event goes to the caller alone. For the
// opening window both read {\"version\":\"0.1.18\",\"window\":\"opening\"}.
TEST_F(Bridge, GreetCoreAnswersAndGreetsTheCallingWindowOnly) {
  for (const std::string window : {"opening", "session"}) {
    SCOPED_TRACE(window);
    // The list of emitted events grows over the loop, so the second window is measured against the
    // count left by the first.
    auto before = app_->emitted().size();
    auto answer = call(window, "greet_core");
    ASSERT_TRUE(answer.has_value()) << answer.error();
    const std::string expected = R"({"version":"0.1.18","window":")" + window + R"("})";
    EXPECT_EQ(answer->dump(), expected);  // both keys, in this order
    auto events = app_->emitted();
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().window, window);
    EXPECT_EQ(events.back().name, "core:greeting");
    EXPECT_EQ(events.back().payload.dump(), expected);
  }
}

// Being emitted and being delivered are separate steps. An event sent before the page has
// subscribed is held and arrives once frame:listen names it, so a greeting is not lost while a
// page loads.
TEST_F(Bridge, EventsWaitUntilThePageListens) {
  ASSERT_TRUE(call("opening", "greet_core").has_value());
  EXPECT_TRUE(app_->delivered("opening").empty());
  ASSERT_TRUE(call("opening", "frame:listen", {{"event", "core:greeting"}}).has_value());
  auto delivered = app_->delivered("opening");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0].name, "core:greeting");
  // Nothing reached the session window, as the greeting was addressed to the opening window.
  EXPECT_TRUE(app_->delivered("session").empty());
  // The framework's own commands refuse a missing key in the same words as the program's commands.
  EXPECT_EQ(call("opening", "frame:listen").error(),
            "invalid args `event` for command `frame:listen`: command frame:listen missing required key event");
}

// greet_core does not report success when its event failed; the emit error is passed on unchanged
// as the command's answer.
TEST_F(Bridge, GreetCoreFailsWhenItsEventCannotBeSent) {
  app_->fail_emits("the window's page is gone");
  EXPECT_EQ(call("opening", "greet_core"), std::unexpected(std::string("the window's page is gone")));
}

// client_platform needs no Core, so the only thing holding this answer back is the main thread.
// Switching it on again must deliver the answer that was kept, without a second call.
TEST_F(Bridge, AnswersWaitForTheMainThread) {
  app_->set_main_thread_answers(false);
  auto pending = app_->call("opening", "client_platform");
  EXPECT_FALSE(app_->pump_until([&] { return pending->answered(); }, 100ms));
  app_->set_main_thread_answers(true);
  EXPECT_TRUE(app_->pump_until([&] { return pending->answered(); }));
}

// The commands carry no window argument, so the target has to come from the caller. Maximizing the
// session window leaves the opening window as it was, and closing the opening window leaves the
// session window open.
TEST_F(Bridge, FrameworkCommandsActOnTheCallingWindow) {
  EXPECT_EQ(call("session", "frame:is_maximized"), Json(false));
  EXPECT_EQ(call("session", "frame:toggle_maximize"), Json(nullptr));
  EXPECT_EQ(call("session", "frame:is_maximized"), Json(true));
  EXPECT_EQ(call("opening", "frame:is_maximized"), Json(false));
  EXPECT_EQ(call("session", "frame:clipboard_write_text", {{"text", "card text"}}), Json(nullptr));
  EXPECT_EQ(app_->clipboard(), std::vector<std::string>{"card text"});
  EXPECT_EQ(call("opening", "frame:close"), Json(nullptr));
  EXPECT_EQ(app_->window("opening"), nullptr);
  EXPECT_NE(app_->window("session"), nullptr);
}

// The counts fit together: 52 + 9 + 9 = 70 grants, and 62 commands with a need for the Core leave
// 8 without. Adding or removing a command means changing them here, and the total in the
// configuration test.
TEST(CommandTable, HoldsTheSeventyCommandsWithTheirGrants) {
  std::map<Grant, int> by_grant;
  int sync = 0, core = 0;
  std::set<std::string_view> names;
  for (const Command& c : command_table()) {
    // insert reports false in second for a name already seen, so a duplicate is named here instead
    // of just lowering the count.
    EXPECT_TRUE(names.insert(c.name).second) << c.name;
    ++by_grant[c.grant];
    sync += c.synchronous();
    core += c.needs_core();
  }
  EXPECT_EQ(names.size(), 70u);
  EXPECT_EQ(by_grant[Grant::Opening], 52);
  EXPECT_EQ(by_grant[Grant::Session], 9);
  EXPECT_EQ(by_grant[Grant::Both], 9);
  EXPECT_EQ(sync, 6);
  EXPECT_EQ(core, 62);
  const std::set<std::string_view> synchronous{"keep_session_open", "continue_session",   "panel_whole_cards",
                                               "client_platform",   "log_window_error",   "reduced_transparency"};
  // Checks both directions for the commands in the table: a listed one must be synchronous and an
  // unlisted one must not be.
  for (const Command& c : command_table()) EXPECT_EQ(c.synchronous(), synchronous.contains(c.name)) << c.name;
}

TEST_F(Bridge, OpenSoundSettingsWithoutAPageAnswersNotOpenedAndOpensNothing) {
  publish();
  EXPECT_EQ(call("opening", "open_sound_settings"), Json("not_opened"));
  // With no settings page there must be no attempt at all, not even one that fails.
  EXPECT_TRUE(app_->opened().empty());
}

// Covers the three outcomes: no page, a page that opens and an opener that fails. An absent page
// is decided before the opener is asked, so its record stays empty.
TEST(SoundSettings, OpensThePageWithItsApplicationThroughTheOpener) {
  struct RecordingOpener final : Opener {
    std::expected<void, std::string> open_with(const std::string& url,
                                               const std::optional<std::string>& application) override {
      // Recorded before the failure is decided, so a failed attempt leaves an entry too.
      opened.emplace_back(url, application);
      if (fail) return std::unexpected(std::string("no handler"));
      return {};
    }
    bool fail = false;
    std::vector<std::pair<std::string, std::optional<std::string>>> opened;
  };
  auto opener = std::make_shared<RecordingOpener>();
  const SoundSettingsPage page{"x-settings:sound", "/usr/bin/settings"};
  EXPECT_EQ((SoundSettings{opener, std::nullopt}.open()), PageOpening::NotOpened);
  EXPECT_TRUE(opener->opened.empty());
  EXPECT_EQ((SoundSettings{opener, page}.open()), PageOpening::Opened);
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0].first, "x-settings:sound");
  EXPECT_EQ(opener->opened[0].second, std::optional<std::string>("/usr/bin/settings"));
  // The opener's error text does not come through; the caller learns only that the page was not
  // opened.
  opener->fail = true;
  EXPECT_EQ((SoundSettings{opener, page}.open()), PageOpening::NotOpened);
}

// 2^63 and 2^64 - 1 don't fit a signed 64-bit integer, so a reader that goes through one would
// refuse or change them. Zero is the lower end of the range.
TEST(ReadArgs, AnUnsignedArgumentTakesTheWholeRangeOfU64) {
  // Dereferenced without a check, so this test relies on choose_organization being in the table.
  const Command& choose = *find_command("choose_organization");
  for (std::uint64_t index : {std::uint64_t{0}, std::uint64_t{1} << 63, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(index);
    auto read = read_args(choose, Json{{"index", index}});
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ((*read)["index"].get<std::uint64_t>(), index);
  }
  // The smallest signed 64-bit value is refused for its range and not its type, and the message
  // must print it in full.
  EXPECT_EQ(read_args(choose, Json::parse(R"({"index":-9223372036854775808})")),
            std::unexpected(std::string("invalid args `index` for command `choose_organization`: invalid value: "
                                        "integer `-9223372036854775808`, expected u64")));
}

// The capability table is built from the command table, so each command's windows must match its
// grant exactly. A grant too many would let a window call what it should not.
TEST(Configuration, GrantsExactlyTheTableAndTheFrameworksOwnCommands) {
  auto config = application_configuration({});
  // 70 entries come from the command table, which leaves 10 for the framework's own commands.
  EXPECT_EQ(config.capabilities.entries().size(), 80u);
  for (const Command& c : command_table()) {
    EXPECT_EQ(*config.capabilities.labels_of(c.name), granted_labels(c.grant)) << c.name;
  }
  EXPECT_TRUE(config.capabilities.granted("frame:listen", "opening"));
  EXPECT_TRUE(config.capabilities.granted("frame:start_dragging", "session"));
  EXPECT_TRUE(config.capabilities.granted("frame:clipboard_write_text", "session"));
  EXPECT_FALSE(config.capabilities.granted("frame:clipboard_write_text", "opening"));
  EXPECT_FALSE(config.capabilities.granted("quit_app", "opening"));
  // Permission names replace the underscores of the command with hyphens and put allow or deny in
  // front.
  EXPECT_EQ(allow_permission("greet_core"), "allow-greet-core");
  EXPECT_EQ(deny_permission("greet_core"), "deny-greet-core");
  // The whole policy is compared as one text with its directives in alphabetical order, so any
  // loosened or added directive shows up here.
  EXPECT_EQ(framework::content_security_policy(config),
            "base-uri 'none'; connect-src tesk://localhost; default-src 'self'; form-action 'none'; "
            "require-trusted-types-for 'script'; trusted-types svelte-trusted-html");
  ASSERT_EQ(config.windows.size(), 2u);
  EXPECT_EQ(config.windows[0].label, "opening");
  EXPECT_EQ(config.windows[0].title, "Tesk");
  EXPECT_TRUE(config.windows[0].visible);
  EXPECT_EQ(config.windows[1].label, "session");
  // The session window exists from the start but stays hidden, while the opening window is the one
  // shown.
  EXPECT_FALSE(config.windows[1].visible);
  EXPECT_TRUE(config.windows[1].centered);
  EXPECT_EQ(config.windows[1].min_width, 707);
}

}  // namespace
}  // namespace tesk

namespace tesk {
namespace {

// The page's message as the desktop bridge reads it: a command the window may
// not call is refused for its grant whatever its arguments look like.
TEST(PageMessage, TheGrantIsCheckedBeforeTheShapeOfTheArguments) {
  const auto config = application_configuration({});
  struct Case {
    const char* window;
    const char* message;
    const char* text;  // empty: read
  };
  // The same quit_app message with args 5 appears twice. The opening window has no grant and gets
  // the ACL text; the session window has one and gets as far as the complaint about the shape.
  // Leaving out args is accepted.
  for (const Case& c : {
           Case{"opening", R"({"cmd":"quit_app","args":5})", "Command quit_app not allowed by ACL"},
           Case{"opening", R"({"cmd":"quit_app","args":[1]})", "Command quit_app not allowed by ACL"},
           Case{"session", R"({"cmd":"start_session","args":"x"})", "Command start_session not allowed by ACL"},
           Case{"opening", R"({"cmd":"no_such_command","args":5})", "Command no_such_command not allowed by ACL"},
           Case{"session", R"({"cmd":"quit_app","args":5})",
                "invalid args for command `quit_app`: the arguments are not an object"},
           Case{"session", R"({"cmd":"quit_app"})", ""},
           Case{"opening", R"({"args":{}})", "the message names no command"},
           Case{"opening", R"([1])", "the message is not a command"},
       }) {
    SCOPED_TRACE(c.message);
    auto read = framework::read_message(Json::parse(c.message), c.window, config.capabilities);
    // An empty text marks a message that must be read successfully; what was read is not compared.
    if (*c.text == '\0') {
      ASSERT_TRUE(read.has_value()) << read.error();
    } else {
      EXPECT_EQ(read, std::unexpected(std::string(c.text)));
    }
  }
}

}  // namespace
}  // namespace tesk
