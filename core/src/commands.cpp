#include "core/src/commands.hpp"

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/contract.hpp"
#include "core/src/organization.hpp"
#include "core/src/quit.hpp"
#include "core/src/app_windows.hpp"
#include "core/src/capture_exclusion.hpp"
#include "core/src/shell_commands.hpp"
#include "core/src/appearance.hpp"
#include "core/src/transparency.hpp"
#include "core/src/crm.hpp"
#include "core/src/session_controller.hpp"
#include "core/src/update_app.hpp"
#include "core/src/session_end.hpp"
#include "core/src/history.hpp"
#include "core/src/lib.hpp"
#include "core/src/taskbar.hpp"
#include "core/src/transcript.hpp"

namespace tesk {

namespace {

// ---------------------------------------------------------------------------
// Enumerations read from command arguments.

template <contract::ReadableEnum E>
std::expected<void, std::string> enum_text(std::string_view text) {
  auto value = contract::from_text<E>(text);
  if (!value) return std::unexpected(value.error());
  return {};
}

// ---------------------------------------------------------------------------
// Reading one argument

// How the JSON reader names a value it did not expect.
std::string unexpected_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Json::value_t::string: return "string " + v.dump();
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + unexpected_value(v) + ", expected " + std::string(expected);
}

// Checks one present, non-null value against its type; the reader's text on failure.
std::expected<void, std::string> check(const ArgSpec& spec, const Json& v) {
  switch (spec.type) {
    case ArgType::Text:
    case ArgType::OptionalText:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return {};
    case ArgType::Bool:
      if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
      return {};
    case ArgType::Unsigned:
      // Only a signed value can be negative: an unsigned one above 2^63 is a u64.
      if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0) {
        return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u64");
      }
      if (!v.is_number_unsigned()) return std::unexpected(invalid_type(v, "u64"));
      return {};
    case ArgType::OptionalU32:
      if (v.is_number_integer() && (v.get<std::int64_t>() < 0 || v.get<std::uint64_t>() > 0xFFFFFFFFu)) {
        return std::unexpected("invalid value: integer `" + v.dump() + "`, expected u32");
      }
      if (!v.is_number_unsigned()) return std::unexpected(invalid_type(v, "u32"));
      return {};
    case ArgType::TextList:
      if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
      for (const Json& item : v) {
        if (!item.is_string()) return std::unexpected(invalid_type(item, "a string"));
      }
      return {};
    case ArgType::Enum:
    case ArgType::OptionalEnum:
      if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
      return spec.read_enum ? spec.read_enum(v.get_ref<const std::string&>()) : std::expected<void, std::string>{};
    case ArgType::Value:
    case ArgType::OptionalValue: return spec.read_value ? spec.read_value(v) : std::expected<void, std::string>{};
  }
  return {};
}

bool optional(ArgType t) {
  return t == ArgType::OptionalText || t == ArgType::OptionalU32 || t == ArgType::OptionalEnum ||
         t == ArgType::OptionalValue;
}

// ---------------------------------------------------------------------------
// Serving code

Answer not_served(std::string_view name) { return std::unexpected(not_served_text(name)); }

// The start-up handshake: the greeting goes to the calling window as an event
// and comes back as the answer.
Async<Answer> greet_core(CallContext call) {
  const Json greeting = CoreGreeting::for_window(call.window).to_json();
  auto sent = call.app->emit_to(call.window, "core:greeting", greeting);
  if (!sent) co_return std::unexpected(sent.error());
  co_return greeting;
}

Answer client_platform(CallContext&) { return Json(std::string(contract::to_text(contract::Platform::Macos))); }

// The sign-in commands. A Core without a sign-in controller (a test's bare
// Core) has nothing to serve them with.
Async<Answer> sign_in_state(Core core, CallContext) {
  if (!core.sign_in) co_return not_served("sign_in_state");
  co_return Json(core.sign_in.state().to_json());
}
Async<Answer> stored_sign_in(Core core, CallContext) {
  if (!core.sign_in) co_return not_served("stored_sign_in");
  co_return Json(core.sign_in.stored().to_json());
}
Async<Answer> start_sign_in(Core core, CallContext) {
  if (!core.sign_in) co_return not_served("start_sign_in");
  co_await core.sign_in.start_sign_in();
  co_return Json(nullptr);
}
Async<Answer> retry_renewal(Core core, CallContext) {
  if (!core.sign_in) co_return not_served("retry_renewal");
  co_await core.sign_in.retry_renewal();
  co_return Json(nullptr);
}

// The organization commands: each answers after the controller's operation
// has ended; the outcome reaches the window as published states.
Async<Answer> organization_state(Core core, CallContext) { co_return Json(core.organization.state().to_json()); }
Async<Answer> retry_organization(Core core, CallContext) {
  co_await core.organization.retry();
  co_return Json(nullptr);
}
Async<Answer> refresh_organization(Core core, CallContext) {
  co_await core.organization.refresh();
  co_return Json(nullptr);
}
Async<Answer> choose_organization(Core core, CallContext call) {
  co_await core.organization.choose(call.args["index"].get<std::uint64_t>());
  co_return Json(nullptr);
}
Async<Answer> account_integrations(Core core, CallContext) {
  auto integrations = co_await core.organization.integrations();
  co_return Json(integrations.to_json());
}
std::expected<void, std::string> area_text(std::string_view text) {
  auto area = read_organization_area(text);
  if (!area) return std::unexpected(area.error());
  return {};
}
Async<Answer> open_organization_page(Core core, CallContext call) {
  std::optional<OrganizationArea> area;
  if (auto it = call.args.find("area"); it != call.args.end() && it->is_string()) {
    area = read_organization_area(it->get<std::string>()).value();
  }
  auto opening = co_await core.organization.open_page(area);
  co_return Json(std::string(to_text(opening)));
}

Async<Answer> open_sound_settings(Core core, CallContext) {
  co_return Json(std::string(to_text(core.sound_settings.open())));
}

// The documents commands: every problem is an answer value.
std::optional<std::string> optional_text(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
Async<Answer> upload_dropped_documents(Core core, CallContext call) {
  auto uploading = core.documents.upload_dropped(optional_text(call.args, "folderId"));
  auto report = co_await std::move(uploading);
  co_return Json(report.to_json());
}
Async<Answer> document_replace(Core core, CallContext call) {
  auto replacing = core.documents.replace(call.args["documentId"].get<std::string>());
  const auto outcome = co_await std::move(replacing);
  Json out;
  out["state"] = std::string(documents::to_text(outcome));
  co_return out;
}
// Answers what the documents' step answered.
Async<Answer> answer_of(Async<Json> step) {
  Json out = co_await std::move(step);
  co_return out;
}
Async<Answer> document_list(Core core, CallContext) { return answer_of(core.documents.list()); }
Async<Answer> folder_list(Core core, CallContext) { return answer_of(core.documents.folders()); }
Async<Answer> folder_create(Core core, CallContext call) {
  return answer_of(core.documents.create_folder(call.args["name"].get<std::string>()));
}
Async<Answer> folder_rename(Core core, CallContext call) {
  return answer_of(
      core.documents.rename_folder(optional_text(call.args, "folderId"), call.args["name"].get<std::string>()));
}
Async<Answer> folder_delete(Core core, CallContext call) {
  return answer_of(core.documents.delete_folder(optional_text(call.args, "folderId")));
}
Async<Answer> document_move(Core core, CallContext call) {
  return answer_of(core.documents.move_document(call.args["documentId"].get<std::string>(),
                                                optional_text(call.args, "folderId")));
}
Async<Answer> document_delete(Core core, CallContext call) {
  return answer_of(core.documents.delete_document(call.args["documentId"].get<std::string>()));
}
Async<Answer> document_readiness(Core core, CallContext call) {
  return answer_of(core.documents.readiness(optional_text(call.args, "folderId")));
}

// One-time notices and support.
std::expected<void, std::string> notice_text(std::string_view text) {
  auto notice = read_one_time_notice(text);
  if (!notice) return std::unexpected(notice.error());
  return {};
}
Async<Answer> one_time_notices(Core core, CallContext) {
  auto reading = core.one_time_notices.pending();
  auto list = co_await std::move(reading);
  Json out = Json::array();
  for (auto notice : list) out.push_back(std::string(to_text(notice)));
  co_return out;
}
Async<Answer> dismiss_one_time_notice(Core core, CallContext call) {
  const auto notice = read_one_time_notice(call.args["kind"].get<std::string>()).value();
  auto dismissing = core.one_time_notices.dismiss(notice);
  co_await std::move(dismissing);
  co_return Json(nullptr);
}
Async<Answer> support_contact(Core core, CallContext) {
  auto reading = core.support.contact();
  auto contact = co_await std::move(reading);
  co_return contact ? Json(*contact) : Json(nullptr);
}
Async<Answer> open_help_page(Core core, CallContext) {
  auto opening = core.support.open_help();
  const auto opened = co_await std::move(opening);
  co_return Json(std::string(to_text(opened)));
}
Async<Answer> send_support_request(Core core, CallContext call) {
  const auto kind = contract::from_text<contract::SupportRequestKind>(call.args["kind"].get<std::string>()).value();
  auto sending = core.support.send(call.args["text"].get<std::string>(), call.args["includeLog"].get<bool>(), kind);
  const auto outcome = co_await std::move(sending);
  co_return Json(std::string(to_text(outcome)));
}
// The microphone and audio-test commands: each answers its controller's
// value; none fails but for the core not starting or a malformed argument.
Async<Answer> microphone_access(Core core, CallContext) {
  auto reading = core.microphone.access();
  const MicrophoneAccess access = co_await std::move(reading);
  co_return Json(std::string(to_text(access)));
}
Async<Answer> open_microphone_privacy(Core core, CallContext) {
  co_return Json(std::string(to_text(core.microphone.open_privacy())));
}
Async<Answer> audio_test_step(Core core, CallContext) {
  co_return Json(std::string(to_text(core.audio_test.step())));
}
Async<Answer> detected_apps(Core core, CallContext) {
  auto listing = core.audio_test.detected_apps();
  const DetectedApps apps = co_await std::move(listing);
  co_return Json(apps.to_json());
}
Async<Answer> headset_signal(Core core, CallContext) {
  auto reading = core.audio_test.headset();
  const audio_test::HeadsetSignal signal = co_await std::move(reading);
  co_return Json(std::string(audio_test::wire_text(signal)));
}
Async<Answer> start_audio_test(Core core, CallContext call) {
  std::optional<std::string> app_id;
  if (auto it = call.args.find("appId"); it != call.args.end() && it->is_string()) app_id = it->get<std::string>();
  auto starting = core.audio_test.start(std::move(app_id));
  const AudioTestStart started = co_await std::move(starting);
  co_return Json(std::string(to_text(started)));
}
Async<Answer> stop_audio_test(Core core, CallContext) {
  auto stopping = core.audio_test.stop();
  co_await std::move(stopping);
  co_return Json(nullptr);
}
Async<Answer> finish_audio_test(Core core, CallContext) {
  auto finishing = core.audio_test.finish();
  co_await std::move(finishing);
  co_return Json(nullptr);
}

// The session and CRM commands.
std::expected<void, std::string> crm_record_value(const Json& v) {
  auto record = crm::read_crm_record(v);
  if (!record) return std::unexpected(record.error());
  return {};
}
std::expected<void, std::string> folder_choice_value(const Json& v) {
  auto choice = read_folder_choice(v);
  if (!choice) return std::unexpected(choice.error());
  return {};
}
// An optional argument: missing and null read alike.
const Json* present(const CallContext& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end() || it->is_null()) return nullptr;
  return &*it;
}
Async<Answer> start_session(Core core, CallContext call) {
  StartInput input;
  input.app_id = call.args["appId"].get<std::string>();
  if (const Json* v = present(call, "crmRecord")) input.crm_record = crm::read_crm_record(*v).value();
  if (const Json* v = present(call, "columnTemplate")) {
    input.column_template = contract::from_text<contract::ColumnTemplate>(v->get<std::string>()).value();
  }
  if (const Json* v = present(call, "folderChoice")) input.folder_choice = read_folder_choice(*v).value();
  if (const Json* v = present(call, "meetingContext")) input.meeting_context = v->get<std::string>();
  SessionStart answer = SessionStart::of(SessionStartState::Failed);
  if (call.window == "opening") {
    auto starting = core.session.start_in(std::move(input));
    answer = co_await std::move(starting);
  }
  co_return Json(answer.to_json());
}
Async<Answer> search_crm_customer(Core core, CallContext call) {
  crm::CrmSearch found = crm::CrmSearch::unavailable();
  if (call.window == "opening") {
    auto searching = crm::search_customers(core.organization, call.args["term"].get<std::string>());
    found = co_await std::move(searching);
  }
  co_return Json(found.to_json());
}
Async<Answer> load_crm_context(Core core, CallContext call) {
  if (call.window == "opening") {
    auto loading = crm::load_context(core.organization, crm::read_crm_record(call.args["crmRecord"]).value());
    co_await std::move(loading);
  }
  co_return Json(nullptr);
}

// The live session's commands of the "session" window; from any other
// window they do nothing.
Async<Answer> end_session(Core core, CallContext call) {
  if (call.window == "session") {
    auto ending = core.session.end();
    co_await std::move(ending);
  }
  co_return Json(nullptr);
}
Async<Answer> switch_app(Core core, CallContext call) {
  if (call.window == "session") {
    auto switching = core.session.switch_app();
    co_await std::move(switching);
  }
  co_return Json(nullptr);
}
Answer keep_session_open(const Core& core, CallContext& call) {
  if (call.window == "session") core.session.keep_open();
  return Json(nullptr);
}
Answer continue_session(const Core& core, CallContext& call) {
  if (call.window == "session") core.session.continue_session();
  return Json(nullptr);
}

// The sign-out and the resume: "opening" only, checked before the Core.
Async<Answer> desktop_sign_out(Core core, CallContext call) {
  auto signing = core.desktop_sign_out.sign_out(call.args["confirmed"].get<bool>());
  const DesktopSignOutOutcome outcome = co_await std::move(signing);
  co_return Json(to_json(outcome));
}
Async<Answer> interrupted_session(Core core, CallContext) {
  auto asking = core.session.interrupted_session();
  const InterruptedSessionState state = co_await std::move(asking);
  co_return Json(state.to_json());
}
Async<Answer> resume_session(Core core, CallContext call) {
  auto resuming = core.session.resume(call.args["appId"].get<std::string>());
  const SessionStart answer = co_await std::move(resuming);
  co_return Json(answer.to_json());
}

// The summaries, the history and the transcript. The summaries, the history
// list and the opening of a history line check the window before the Core;
// the others hand it to their controller once the Core is there.
Json refused_summary() { return Json(session_end::SessionEnd::of(session_end::SessionEnd::State::Refused).to_json()); }
Async<Answer> ended_summary(Core core, bool retry) {
  const std::optional<EndedSession> ended = core.session.ended();
  session_end::SessionEnd answer = session_end::SessionEnd::of(session_end::SessionEnd::State::Refused);
  if (ended && retry) {
    auto retrying = session_end::retry_summary(core.organization, *ended);
    answer = co_await std::move(retrying);
  } else if (ended) {
    auto reading = session_end::read_summary(core.organization, *ended);
    answer = co_await std::move(reading);
  }
  co_return Json(answer.to_json());
}
Async<Answer> session_summary(Core core, CallContext) { return ended_summary(std::move(core), false); }
Async<Answer> retry_session_summary(Core core, CallContext) { return ended_summary(std::move(core), true); }
Async<Answer> history_list(Core core, CallContext) {
  auto reading = history::read_history(core.organization);
  const history::History listed = co_await std::move(reading);
  co_return Json(listed.to_json());
}
Async<Answer> history_summary(Core core, CallContext call) {
  auto reading = history::summary_of(core.organization, call.args["sessionId"].get<std::string>());
  const session_end::SessionEnd answer = co_await std::move(reading);
  co_return Json(answer.to_json());
}
Async<Answer> retry_history_summary(Core core, CallContext call) {
  auto retrying =
      history::retry_summary_from(call.window, core.organization, call.args["sessionId"].get<std::string>());
  const session_end::SessionEnd answer = co_await std::move(retrying);
  co_return Json(answer.to_json());
}
Async<Answer> delete_history_session(Core core, CallContext call) {
  auto deleting =
      history::delete_session_from(call.window, core.organization, call.args["sessionId"].get<std::string>());
  const history::SessionDeletion deleted = co_await std::move(deleting);
  co_return Json(history::to_json(deleted));
}
std::expected<void, std::string> history_line_value(const Json& v) {
  auto line = history::read_line(v);
  if (!line) return std::unexpected(line.error());
  return {};
}
Async<Answer> open_history(Core core, CallContext call) {
  const history::HistorySession line = history::read_line(call.args["session"]).value();
  core.session.open_history(line);
  co_return Json(nullptr);
}
Async<Answer> download_transcript(Core core, CallContext call) {
  using transcript::TranscriptDownload;
  TranscriptDownload state = TranscriptDownload::Failed;
  if (call.window == "opening" || call.window == "session") {
    transcript::SaveDialog dialog(call.app, call.window);
    auto saving = transcript::fetch_and_save(core.organization, dialog, call.args["sessionId"].get<std::string>());
    state = co_await std::move(saving);
  }
  co_return Json(transcript::to_json(state));
}

using A = ArgType;

// The window checked before the Core: another window gets `answer`, or fails
// with `text`.
WindowFirst only(std::string_view window, Json answer) { return {window, std::move(answer)}; }
WindowFirst only_else_fails(std::string_view window, std::string_view text) {
  return {window, std::unexpected(std::string(text))};
}

std::vector<Command> build_table() {
  const auto O = Grant::Opening, S = Grant::Session, B = Grant::Both;
  const WindowFirst shortcuts_first = only_else_fails("opening", shortcuts_window_text);
  const WindowFirst taskbar_first = only_else_fails("opening", taskbar_window_text);
  const WindowFirst update_first = only("opening", update_refused());
  std::vector<Command> t;
  // Granted to "opening" only. Account and service client.
  t.push_back({"sign_in_state", O, {}, ServeCore(sign_in_state)});
  t.push_back({"stored_sign_in", O, {}, ServeCore(stored_sign_in),
               only_else_fails("opening", "the stored sign-in is the opening window's")});
  t.push_back({"start_sign_in", O, {}, ServeCore(start_sign_in)});
  t.push_back({"retry_renewal", O, {}, ServeCore(retry_renewal)});
  t.push_back({"desktop_sign_out", O, {{"confirmed", A::Bool}}, ServeCore(desktop_sign_out),
               only("opening", to_json(DesktopSignOutOutcome::Failed))});
  t.push_back({"organization_state", O, {}, ServeCore(organization_state)});
  t.push_back({"retry_organization", O, {}, ServeCore(retry_organization)});
  t.push_back({"refresh_organization", O, {}, ServeCore(refresh_organization)});
  t.push_back({"choose_organization", O, {{"index", A::Unsigned}}, ServeCore(choose_organization)});
  t.push_back({"account_integrations", O, {}, ServeCore(account_integrations)});
  // Documents, notices and support.
  t.push_back({"open_help_page", O, {}, ServeCore(open_help_page)});
  t.push_back({"support_contact", O, {}, ServeCore(support_contact)});
  t.push_back({"send_support_request", O,
               {{"text", A::Text}, {"includeLog", A::Bool}, {"kind", A::Enum, enum_text<contract::SupportRequestKind>}},
               ServeCore(send_support_request)});
  t.push_back({"document_readiness", O, {{"folderId", A::OptionalText}}, ServeCore(document_readiness)});
  t.push_back({"document_list", O, {}, ServeCore(document_list)});
  t.push_back({"upload_dropped_documents", O, {{"folderId", A::OptionalText}}, ServeCore(upload_dropped_documents)});
  t.push_back({"document_replace", O, {{"documentId", A::Text}}, ServeCore(document_replace)});
  t.push_back({"document_delete", O, {{"documentId", A::Text}}, ServeCore(document_delete)});
  t.push_back({"folder_list", O, {}, ServeCore(folder_list)});
  t.push_back({"folder_create", O, {{"name", A::Text}}, ServeCore(folder_create)});
  t.push_back({"folder_rename", O, {{"folderId", A::OptionalText}, {"name", A::Text}}, ServeCore(folder_rename)});
  t.push_back({"folder_delete", O, {{"folderId", A::OptionalText}}, ServeCore(folder_delete)});
  t.push_back({"document_move", O, {{"documentId", A::Text}, {"folderId", A::OptionalText}}, ServeCore(document_move)});
  t.push_back({"one_time_notices", O, {}, ServeCore(one_time_notices)});
  t.push_back({"dismiss_one_time_notice", O, {{"kind", A::Enum, notice_text}}, ServeCore(dismiss_one_time_notice)});
  // Audio capture.
  t.push_back({"microphone_access", O, {}, ServeCore(microphone_access)});
  t.push_back({"open_microphone_privacy", O, {}, ServeCore(open_microphone_privacy)});
  t.push_back({"open_sound_settings", O, {}, ServeCore(open_sound_settings)});
  t.push_back({"audio_test_step", O, {}, ServeCore(audio_test_step)});
  t.push_back({"detected_apps", O, {}, ServeCore(detected_apps)});
  t.push_back({"headset_signal", O, {}, ServeCore(headset_signal)});
  t.push_back({"start_audio_test", O, {{"appId", A::OptionalText}}, ServeCore(start_audio_test)});
  t.push_back({"stop_audio_test", O, {}, ServeCore(stop_audio_test)});
  t.push_back({"finish_audio_test", O, {}, ServeCore(finish_audio_test)});
  // Sessions.
  t.push_back({"start_session", O,
               {{"appId", A::Text},
                {"crmRecord", A::OptionalValue, nullptr, crm_record_value},
                {"columnTemplate", A::OptionalEnum, enum_text<contract::ColumnTemplate>},
                {"folderChoice", A::OptionalValue, nullptr, folder_choice_value},
                {"meetingContext", A::OptionalText}},
               ServeCore(start_session)});
  t.push_back({"search_crm_customer", O, {{"term", A::Text}}, ServeCore(search_crm_customer)});
  t.push_back({"load_crm_context", O, {{"crmRecord", A::Value, nullptr, crm_record_value}}, ServeCore(load_crm_context)});
  t.push_back({"interrupted_session", O, {}, ServeCore(interrupted_session),
               only("opening", InterruptedSessionState::none().to_json())});
  t.push_back({"resume_session", O, {{"appId", A::Text}}, ServeCore(resume_session),
               only("opening", SessionStart::of(SessionStartState::Failed).to_json())});
  t.push_back({"open_history", O, {{"session", A::Value, nullptr, history_line_value}}, ServeCore(open_history),
               only("opening", Json(nullptr))});
  t.push_back({"history_list", O, {}, ServeCore(history_list),
               only("opening", history::History{history::History::State::Refused, {}}.to_json())});
  t.push_back({"delete_history_session", O, {{"sessionId", A::Text}}, ServeCore(delete_history_session)});
  // Logs, diagnostics and updates.
  t.push_back({"update_now", O, {}, ServeCore(update_now), update_first});
  t.push_back({"update_state", O, {}, ServeCore(update_state), only("opening", update_state_of(package_version, std::nullopt))});
  t.push_back({"check_for_update", O, {}, ServeCore(check_for_update), update_first});
  // Windows and desktop shell.
  t.push_back({"capture_exclusion", O, {}, ServeTask(capture_exclusion_command)});
  t.push_back({"global_shortcuts", O, {}, ServeCore(global_shortcuts_command), shortcuts_first});
  t.push_back({"change_global_shortcut", O, {{"kind", A::Enum, read_shortcut_kind}, {"combination", A::Text}},
               ServeCore(change_global_shortcut_command), shortcuts_first});
  t.push_back({"restore_global_shortcuts", O, {}, ServeCore(restore_global_shortcuts_command), shortcuts_first});
  t.push_back({"taskbar_button", O, {}, ServeCore(taskbar_button_command), taskbar_first});
  t.push_back({"set_taskbar_button", O, {{"on", A::Bool}}, ServeCore(set_taskbar_button_command), taskbar_first});
  t.push_back({"set_appearance", O, {{"theme", A::Enum, read_theme_argument}}, ServeTask(set_appearance_command)});

  // Granted to "session" only.
  t.push_back({"end_session", S, {}, ServeCore(end_session)});
  t.push_back({"keep_session_open", S, {}, ServeSyncCore(keep_session_open)});
  t.push_back({"continue_session", S, {}, ServeSyncCore(continue_session)});
  t.push_back({"switch_app", S, {}, ServeCore(switch_app)});
  t.push_back({"session_summary", S, {}, ServeCore(session_summary), only("session", refused_summary())});
  t.push_back({"retry_session_summary", S, {}, ServeCore(retry_session_summary), only("session", refused_summary())});
  t.push_back({"history_summary", S, {{"sessionId", A::Text}}, ServeCore(history_summary),
               only("session", refused_summary())});
  t.push_back({"panel_whole_cards", S, {{"cardIds", A::TextList}}, ServeSyncCore(panel_whole_cards_command)});
  t.push_back({"quit_app", S, {}, ServeCore(quit_app_command), only_else_fails("session", quit_refused_text)});

  // Granted to both windows.
  t.push_back({"greet_core", B, {}, ServeTask(greet_core)});
  t.push_back({"client_platform", B, {}, ServeSync(client_platform)});
  t.push_back({"open_organization_page", B, {{"area", A::OptionalEnum, area_text}}, ServeCore(open_organization_page)});
  t.push_back({"retry_history_summary", B, {{"sessionId", A::Text}}, ServeCore(retry_history_summary)});
  t.push_back({"download_transcript", B, {{"sessionId", A::Text}}, ServeCore(download_transcript)});
  t.push_back({"appearance", B, {}, ServeTask(appearance_command)});
  t.push_back({"log_window_error", B, {{"message", A::Text}}, ServeSync(log_window_error_command)});
  t.push_back({"report_window_error",
               B,
               {{"code", A::Text}, {"file", A::OptionalText}, {"line", A::OptionalU32}},
               ServeTask(report_window_error_command)});
  t.push_back({"reduced_transparency", B, {}, ServeSync(transparency::reduced_transparency_command)});
  return t;
}

void answer(const framework::ReplyHandle& reply, Answer a) {
  if (a) {
    reply->resolve(std::move(*a));
  } else {
    reply->reject(std::move(a.error()));
  }
}

// The task of one asynchronous call: serving code that throws answers with a
// failure instead of leaving the page waiting.
Async<void> answer_task(const Command* command, CoreSlot slot, CallContext call, framework::ReplyHandle reply) {
  const std::string name(command->name);
  Answer a = std::unexpected("the command " + name + " failed");
  try {
    auto serving = serve_task(*command, std::move(slot), std::move(call));
    a = co_await std::move(serving);
  } catch (const std::exception&) {
    log::error("tesk_lib", "bridge: the command " + name + " failed unexpectedly");
  }
  answer(reply, std::move(a));
}

}  // namespace

std::span<const Command> command_table() {
  static const std::vector<Command> table = build_table();
  return table;
}

const Command* find_command(std::string_view name) {
  for (const Command& c : command_table()) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::vector<std::string> granted_labels(Grant grant) {
  switch (grant) {
    case Grant::Opening: return {"opening"};
    case Grant::Session: return {"session"};
    case Grant::Both: return {"opening", "session"};
  }
  return {};
}

std::string not_served_text(std::string_view command) {
  return "the command " + std::string(command) + " is not available in this build yet";
}

std::expected<Json, std::string> read_args(const Command& command, const Json& args) {
  Json read = Json::object();
  for (const ArgSpec& spec : command.args) {
    auto refuse = [&](const std::string& why) {
      return std::unexpected("invalid args `" + std::string(spec.key) + "` for command `" + std::string(command.name) +
                             "`: " + why);
    };
    auto it = args.is_object() ? args.find(spec.key) : args.end();
    if (it == args.end() || it->is_null()) {
      if (optional(spec.type)) {
        read[spec.key] = nullptr;
        continue;
      }
      if (it == args.end()) {
        return refuse("command " + std::string(command.name) + " missing required key " + std::string(spec.key));
      }
      return refuse(invalid_type(*it, spec.type == ArgType::Value ? "a value" : "a value of its type"));
    }
    if (auto ok = check(spec, *it); !ok) return refuse(ok.error());
    read[spec.key] = *it;
  }
  return read;
}

bool CommandBridge::handle_command(framework::App& app, const framework::Call& call) const {
  const Command* command = find_command(call.command);
  if (!command) return false;
  auto args = read_args(*command, call.args);
  if (!args) {
    call.reply->reject(args.error());
    return true;
  }
  CallContext context{&app, call.window, std::move(*args)};
  auto reply = call.reply;
  const std::string name(command->name);
  // Serving code that throws answers with a failure instead of leaving the
  // page waiting.
  auto guarded = [name](auto&& f) -> Answer {
    try {
      return f();
    } catch (const std::exception&) {
      log::error("tesk_lib", "bridge: the command " + name + " failed unexpectedly");
      return std::unexpected("the command " + name + " failed");
    }
  };
  switch (command->serve.index()) {
    case 0: {
      auto& f = std::get<ServeSync>(command->serve);
      answer(reply, guarded([&] { return f(context); }));
      break;
    }
    case 1: {
      auto core = slot_.now();
      if (!core) {
        reply->resolve(nullptr);  // before publication: nothing happens
        break;
      }
      auto& f = std::get<ServeSyncCore>(command->serve);
      answer(reply, guarded([&] { return f(*core, context); }));
      break;
    }
    default: (void)spawn(tasks_, answer_task(command, slot_, std::move(context), reply)); break;
  }
  return true;
}

Async<Answer> serve_task(const Command& command, CoreSlot slot, CallContext call) {
  Answer out = std::unexpected(not_served_text(command.name));
  if (command.window_first && call.window != command.window_first->window) {
    out = command.window_first->refusal;
  } else if (std::holds_alternative<ServeTask>(command.serve)) {
    auto serving = std::get<ServeTask>(command.serve)(std::move(call));
    out = co_await std::move(serving);
  } else if (std::holds_alternative<ServeCore>(command.serve)) {
    auto getting = slot.get();
    auto core = co_await std::move(getting);
    if (!core) {
      out = std::unexpected(core.error());
    } else {
      auto serving = std::get<ServeCore>(command.serve)(std::move(*core), std::move(call));
      out = co_await std::move(serving);
    }
  }
  co_return out;
}

}  // namespace tesk
