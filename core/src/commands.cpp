#include "core/src/commands.hpp"

#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/contract.hpp"
#include "core/src/diagnostics.hpp"
#include "core/src/organization.hpp"
#include "core/src/quit.hpp"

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
    case ArgType::OptionalValue: return {};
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

// Entries whose serving code lands with a later part of the program.
ServeCore core_later(std::string_view name) {
  return [name](Core, CallContext) -> Async<Answer> { co_return not_served(name); };
}
ServeSyncCore now_later(std::string_view name) {
  return [name](const Core&, CallContext&) -> Answer { return not_served(name); };
}
ServeTask task_later(std::string_view name) {
  return [name](CallContext) -> Async<Answer> { co_return not_served(name); };
}
ServeSync sync_later(std::string_view name) {
  return [name](CallContext&) -> Answer { return not_served(name); };
}

// The start-up handshake: the greeting goes to the calling window as an event
// and comes back as the answer.
Async<Answer> greet_core(CallContext call) {
  const Json greeting = CoreGreeting::for_window(call.window).to_json();
  auto sent = call.app->emit_to(call.window, "core:greeting", greeting);
  if (!sent) co_return std::unexpected(sent.error());
  co_return greeting;
}

// A window's script error goes to the diagnostics queue (nothing while
// diagnostics are not installed); the file work runs on the blocking pool.
Async<Answer> report_window_error_command(CallContext call) {
  const std::string code = call.args["code"].get<std::string>();
  std::optional<std::string> file;
  std::optional<std::uint64_t> line;
  if (auto it = call.args.find("file"); it != call.args.end() && it->is_string()) file = it->get<std::string>();
  if (auto it = call.args.find("line"); it != call.args.end() && it->is_number_integer()) {
    if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0) line = it->get<std::uint64_t>();
  }
  auto report = [code, file, line] {
    std::optional<std::string_view> place;
    if (file) place = *file;
    diagnostics::report_window_error(code, place, line);
  };
  co_await blocking(std::move(report));
  co_return Json(nullptr);
}

Answer client_platform(CallContext&) { return Json(std::string(contract::to_text(contract::Platform::Macos))); }

// The sign-in commands. A Core without a sign-in controller (a test's bare
// Core) has nothing to serve them with.
Async<Answer> sign_in_state(Core core, CallContext) {
  if (!core.sign_in) co_return not_served("sign_in_state");
  co_return Json(core.sign_in.state().to_json());
}
// Only the "opening" window may ask (the capability table already refuses
// every other window before any handler runs).
Async<Answer> stored_sign_in(Core core, CallContext call) {
  if (call.window != "opening") co_return std::unexpected(std::string("the stored sign-in is the opening window's"));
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

using A = ArgType;

std::vector<Command> build_table() {
  const auto O = Grant::Opening, S = Grant::Session, B = Grant::Both;
  std::vector<Command> t;
  auto core = [&](std::string_view name, Grant g, std::vector<ArgSpec> args = {}) {
    t.push_back({name, g, std::move(args), core_later(name)});
  };
  // Granted to "opening" only. Account and service client.
  t.push_back({"sign_in_state", O, {}, ServeCore(sign_in_state)});
  t.push_back({"stored_sign_in", O, {}, ServeCore(stored_sign_in)});
  t.push_back({"start_sign_in", O, {}, ServeCore(start_sign_in)});
  t.push_back({"retry_renewal", O, {}, ServeCore(retry_renewal)});
  core("desktop_sign_out", O, {{"confirmed", A::Bool}});
  t.push_back({"organization_state", O, {}, ServeCore(organization_state)});
  t.push_back({"retry_organization", O, {}, ServeCore(retry_organization)});
  t.push_back({"refresh_organization", O, {}, ServeCore(refresh_organization)});
  t.push_back({"choose_organization", O, {{"index", A::Unsigned}}, ServeCore(choose_organization)});
  t.push_back({"account_integrations", O, {}, ServeCore(account_integrations)});
  // Documents, notices and support.
  core("open_help_page", O);
  core("support_contact", O);
  core("send_support_request", O,
       {{"text", A::Text}, {"includeLog", A::Bool}, {"kind", A::Enum, enum_text<contract::SupportRequestKind>}});
  core("document_readiness", O, {{"folderId", A::OptionalText}});
  core("document_list", O);
  core("upload_dropped_documents", O, {{"folderId", A::OptionalText}});
  core("document_replace", O, {{"documentId", A::Text}});
  core("document_delete", O, {{"documentId", A::Text}});
  core("folder_list", O);
  core("folder_create", O, {{"name", A::Text}});
  core("folder_rename", O, {{"folderId", A::OptionalText}, {"name", A::Text}});
  core("folder_delete", O, {{"folderId", A::OptionalText}});
  core("document_move", O, {{"documentId", A::Text}, {"folderId", A::OptionalText}});
  core("one_time_notices", O);
  core("dismiss_one_time_notice", O, {{"kind", A::Enum, enum_text<contract::OneTimeNoticeKind>}});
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
  core("start_session", O,
       {{"appId", A::Text},
        {"crmRecord", A::OptionalValue},
        {"columnTemplate", A::OptionalEnum, enum_text<contract::ColumnTemplate>},
        {"folderChoice", A::OptionalValue},
        {"meetingContext", A::OptionalText}});
  core("search_crm_customer", O, {{"term", A::Text}});
  core("load_crm_context", O, {{"crmRecord", A::Value}});
  core("interrupted_session", O);
  core("resume_session", O, {{"appId", A::Text}});
  core("open_history", O, {{"session", A::Value}});
  core("history_list", O);
  core("delete_history_session", O, {{"sessionId", A::Text}});
  // Logs, diagnostics and updates.
  core("update_now", O);
  core("update_state", O);
  core("check_for_update", O);
  // Windows and desktop shell.
  t.push_back({"capture_exclusion", O, {}, task_later("capture_exclusion")});
  core("global_shortcuts", O);
  core("change_global_shortcut", O, {{"kind", A::Value}, {"combination", A::Text}});
  core("restore_global_shortcuts", O);
  core("taskbar_button", O);
  core("set_taskbar_button", O, {{"on", A::Bool}});
  t.push_back({"set_appearance", O, {{"theme", A::Value}}, task_later("set_appearance")});

  // Granted to "session" only.
  core("end_session", S);
  t.push_back({"keep_session_open", S, {}, now_later("keep_session_open")});
  t.push_back({"continue_session", S, {}, now_later("continue_session")});
  core("switch_app", S);
  core("session_summary", S);
  core("retry_session_summary", S);
  core("history_summary", S, {{"sessionId", A::Text}});
  t.push_back({"panel_whole_cards", S, {{"cardIds", A::TextList}}, now_later("panel_whole_cards")});
  t.push_back({"quit_app", S, {}, ServeTask(quit_app_command), true});

  // Granted to both windows.
  t.push_back({"greet_core", B, {}, ServeTask(greet_core)});
  t.push_back({"client_platform", B, {}, ServeSync(client_platform)});
  t.push_back({"open_organization_page", B, {{"area", A::OptionalEnum, area_text}}, ServeCore(open_organization_page)});
  core("retry_history_summary", B, {{"sessionId", A::Text}});
  core("download_transcript", B, {{"sessionId", A::Text}});
  t.push_back({"appearance", B, {}, task_later("appearance")});
  t.push_back({"log_window_error", B, {{"message", A::Text}}, sync_later("log_window_error")});
  t.push_back({"report_window_error",
               B,
               {{"code", A::Text}, {"file", A::OptionalText}, {"line", A::OptionalU32}},
               ServeTask(report_window_error_command)});
  t.push_back({"reduced_transparency", B, {}, sync_later("reduced_transparency")});
  return t;
}

void answer(const framework::ReplyHandle& reply, Answer a) {
  if (a) {
    reply->resolve(std::move(*a));
  } else {
    reply->reject(std::move(a.error()));
  }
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
  CallContext context{&app, call.window, std::move(*args), slot_};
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
    case 2: {
      auto f = std::get<ServeTask>(command->serve);
      (void)spawn(tasks_, [](ServeTask f, CallContext context, framework::ReplyHandle reply,
                             std::string name) -> Async<void> {
        Answer a = std::unexpected("the command " + name + " failed");
        try {
          a = co_await f(std::move(context));
        } catch (const std::exception&) {
          log::error("tesk_lib", "bridge: the command " + name + " failed unexpectedly");
        }
        answer(reply, std::move(a));
      }(std::move(f), std::move(context), reply, name));
      break;
    }
    default: {
      auto f = std::get<ServeCore>(command->serve);
      (void)spawn(tasks_, [](ServeCore f, CoreSlot slot, CallContext context, framework::ReplyHandle reply,
                             std::string name) -> Async<void> {
        auto core = co_await slot.get();
        if (!core) {
          reply->reject(core.error());
          co_return;
        }
        Answer a = std::unexpected("the command " + name + " failed");
        try {
          a = co_await f(std::move(*core), std::move(context));
        } catch (const std::exception&) {
          log::error("tesk_lib", "bridge: the command " + name + " failed unexpectedly");
        }
        answer(reply, std::move(a));
      }(std::move(f), slot_, std::move(context), reply, name));
      break;
    }
  }
  return true;
}

}  // namespace tesk
