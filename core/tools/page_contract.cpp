// Writes what the pages may rely on of the core as one JSON file: the content
// security policy and the headers every asset is served with, the windows, the
// grant of every command and the argument keys and types each command reads.
// The page tests take their server's headers and their stub bridge's grants
// and argument checks from this file, so they cannot drift from the core.
// It also holds the events the core sends to the pages, each payload built by
// the core's own emitters on a headless application, so that the pages' event
// checks are tried against exactly what the core sends.
//
//   tesk_page_contract <output.json>
#include <fstream>
#include <iostream>

#include "core/src/app_windows.hpp"
#include "core/src/appearance.hpp"
#include "core/src/audio_test.hpp"
#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "core/src/core_slot.hpp"
#include "core/src/documents.hpp"
#include "core/src/history.hpp"
#include "core/src/opening_window.hpp"
#include "core/src/miniaturize.hpp"
#include "core/src/organization.hpp"
#include "core/src/transparency.hpp"
#include "core/src/tray.hpp"
#include "core/src/update_app.hpp"
#include "framework/headless/headless_app.hpp"

namespace {

std::string_view type_name(tesk::ArgType t) {
  using tesk::ArgType;
  switch (t) {
    case ArgType::Text: return "text";
    case ArgType::OptionalText: return "optional_text";
    case ArgType::Bool: return "bool";
    case ArgType::Unsigned: return "unsigned";
    case ArgType::OptionalU32: return "optional_u32";
    case ArgType::TextList: return "text_list";
    case ArgType::Enum: return "enum";
    case ArgType::OptionalEnum: return "optional_enum";
    case ArgType::Value: return "value";
    case ArgType::OptionalValue: return "optional_value";
  }
  return "value";
}

// Runs every emitter the core has for the pages that can run without a live
// service, in the shapes each can take, and answers what the windows heard.
tesk::framework::Json emitted_events() {
  using namespace tesk;
  using framework::Json;
  framework::AppConfig config;
  config.windows = {{.label = "opening"}, {.label = "session"}};
  framework::Handlers handlers;
  handlers.window_event = [](framework::App& app, const framework::WindowEvent& e) {
    if (e.kind == framework::WindowEvent::Kind::FilesDropped && e.window == "opening") {
      on_documents_dropped(app, e.paths);
    }
  };
  auto channel = core_channel();
  auto slot = std::make_shared<CoreSlot>(std::move(channel.second));
  framework::HeadlessApp app(std::move(config), std::move(handlers));
  app.managed().manage(slot);
  if (auto started = app.start(); !started) throw std::runtime_error("the headless app did not start: " + started.error());
  Core core;
  channel.first.send(core);

  // "opening"
  OpeningWindow opening(app);
  opening.publish(SignInState::checking());
  opening.publish(SignInState::waiting_for_browser(std::nullopt));
  opening.publish(SignInState::waiting_for_browser(contract::RefusalReason::SignInRevoked));
  opening.publish(SignInState::signed_in());
  opening.publish(SignInState::signed_out(SignedOutReason::SignInFailed));
  opening.publish(SignInState::unreachable());
  opening.publish_stored(StoredSignIn{});
  opening.publish_stored(StoredSignIn{true, "ana@example.com"});
  OpeningWindowOrganizations organizations(app);
  organizations.publish(OrganizationState::loading());
  organizations.publish(OrganizationState::none());
  organizations.publish(OrganizationState::unreachable());
  const std::vector<OrganizationSummary> listed{{"Acme", true, false, contract::ColumnTemplate::Sales},
                                                {"Beta", false, true, contract::ColumnTemplate::Generic}};
  organizations.publish(OrganizationState::ready(listed, 1));
  organizations.publish(OrganizationState::choosing(listed, ChoiceFailure::Unreachable));
  app.drop_files("opening", {"/tmp/a.pdf"});
  app.drop_files("opening", {"/tmp/a.pdf", "/tmp/b.docx", "/tmp/folder"});
  tell_update_ready(app, true);
  tell_update_ready(app, false);
  for (const auto& event : {audio_test::AudioTestEvent{audio_test::Running{{-40, true}, audio_test::ChannelLevel{-90, false}}},
                            audio_test::AudioTestEvent{audio_test::Running{{-12, true}, std::nullopt}},
                            audio_test::AudioTestEvent{audio_test::Ended{audio_test::EndReason::AppAudioFailed}}}) {
    (void)app.emit_to("opening", "core:audio-test", audio_test::to_json(event));
  }

  // "session"
  AppWindows windows(app, HidingController());
  windows.show_session(SessionDuration{61, 500'000'000}, contract::ColumnTemplate::Generic);
  windows.show_card(CardShown{"AAAAAAAAAAAAAAAAAAAAAA", contract::Column::Question, contract::SuggestionState::Unsourced,
                              "Pergunte o prazo.", std::nullopt});
  windows.show_card(CardShown{"BBBBBBBBBBBBBBBBBBBBBB", contract::Column::Pain, contract::SuggestionState::Unavailable,
                              std::nullopt, std::nullopt});
  const turns::Provenance document{contract::SourceType::Document, "Preços 2026", "há 3 dias"};
  const turns::Provenance crm{contract::SourceType::Crm, "Acme", std::nullopt};
  for (const auto& p : {document, crm}) {
    windows.show_card(CardShown{"CCCCCCCCCCCCCCCCCCCCCC", contract::Column::Objection, contract::SuggestionState::Sourced,
                                "O preço cabe.", Json(p.to_json())});
  }
  windows.show_notices(Json(turns::Notices{}.to_json()));
  windows.show_notices(Json(turns::Notices{{contract::NoticeKind::IndexingInProgress, contract::NoticeKind::NoDocuments},
                                           2, contract::CrmContextState::Loaded, "Acme", false}
                                .to_json()));
  windows.show_call_end(SessionDuration{120, 0});
  windows.show_call_end(std::nullopt);
  windows.show_connection(true);
  windows.show_capture_health(contract::TargetHealth::AppSilent, contract::MicrophoneHealth::Silent);
  windows.show_device_change("absent");
  windows.show_capture_paused();
  windows.ask_to_end();
  windows.show_session_end(std::nullopt, false);
  windows.show_session_end(contract::SessionCloseReason::CallEnded, true);
  windows.show_history(Json(nullptr));
  // A line as the session controller lets it through to the window.
  const history::HistorySession line{"SessionStandIn00000001", "2026-12-30T14:05:00Z", 1'830'000, "Acme",
                                     contract::SummaryState::Ready, false, std::nullopt, true};
  if (auto misfit = history::check_line(line)) throw std::runtime_error("the history line does not fit: " + *misfit);
  windows.show_history(Json(line.to_json()));
  SessionWindowPerson person(app);
  person.forget_person();
  AppTray(app).ask_to_end_and_quit();

  // Both windows
  tell_appearance(app, AppTheme::Dark);
  transparency::watch(app);
  app.set_reduce_transparency(true);
  for (const char* label : {"opening", "session"}) {
    framework::Window& w = *app.window(label);
    miniaturize::watch(app, w);
    (void)w.minimize();
    (void)w.unminimize();
  }
  app.pump();
  for (const char* label : {"opening", "session"}) {
    (void)app.emit_to(label, "core:greeting", Json(CoreGreeting::for_window(label).to_json()));
  }

  Json out = Json::array();
  for (const auto& e : app.emitted()) out.push_back({{"event", e.name}, {"window", e.window}, {"payload", e.payload}});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tesk_page_contract <output.json>\n";
    return 2;
  }
  const tesk::framework::AppConfig config = tesk::application_configuration({});
  using Json = tesk::framework::Json;
  Json out = Json::object();
  out["version"] = config.version;
  out["origin"] = std::string(tesk::framework::origin);
  out["policy"] = tesk::framework::content_security_policy(config);
  Json headers = Json::object();
  for (const auto& [name, value] : tesk::framework::asset_headers(config)) headers[name] = value;
  out["headers"] = headers;
  Json windows = Json::array();
  for (const auto& w : config.windows) windows.push_back({{"label", w.label}, {"page", w.page}});
  out["windows"] = windows;
  Json grants = Json::object();
  for (const auto& [command, labels] : config.capabilities.entries()) grants[command] = labels;
  out["grants"] = grants;
  Json commands = Json::object();
  for (const tesk::Command& c : tesk::command_table()) {
    Json args = Json::array();
    for (const tesk::ArgSpec& a : c.args) args.push_back({{"key", a.key}, {"type", type_name(a.type)}});
    commands[std::string(c.name)] = {{"args", args}, {"sync", c.synchronous()}, {"core", c.needs_core()}};
  }
  for (const auto& [name, keys] : tesk::framework::frame_commands()) {
    Json args = Json::array();
    for (const std::string& k : keys) args.push_back({{"key", k}, {"type", "text"}});
    commands[name] = {{"args", args}, {"sync", true}, {"core", false}};
  }
  out["commands"] = commands;
  out["events"] = emitted_events();

  const std::string path = argv[1];
  const std::string tmp = path + ".tmp";
  {
    std::ofstream file(tmp, std::ios::trunc);
    file << out.dump(2) << '\n';
    // The close flushes what the stream still holds: a disk that filled then
    // must fail the tool, never leave a cut-short contract to be renamed in.
    file.close();
    if (!file) {
      std::cerr << "tesk_page_contract: " << tmp << " could not be written\n";
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::cerr << "tesk_page_contract: " << path << " could not be written\n";
    return 1;
  }
  return 0;
}
