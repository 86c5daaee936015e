/*
 * Holds the parts of the framework that need no window system: asset lookup and decompression, the
 * capability table, response headers, folder resolution, replies, the event queue and the command
 * bridge. A page message passes through read_message, which checks its shape and the window's
 * grant; a Call then goes through dispatch_call, which checks the grant again and routes by the
 * "frame:" prefix to frame_command or to the program's handler. Answers travel back through Reply,
 * where the first one wins. Reply and EventQueue guard their state with their own mutex, while
 * Capabilities has no lock.
 */
#include "framework/framework.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdlib>

namespace tesk::framework {

// The match is exact and case-sensitive, and the first of two equal paths wins. The pointer leads
// into the caller's span, so it lives no longer than that array.
const Asset* find_asset(std::span<const Asset> assets, std::string_view path) {
  for (const Asset& a : assets) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

std::expected<std::string, std::string> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // Goes in as the room available and comes out as the bytes written, so both checks below are
  // needed. With a size of 100, a stream of 90 bytes decodes successfully but leaves 90 here and
  // is refused by the comparison; one of 110 bytes fails in the decoder itself.
  std::size_t decoded = asset.size;
  // One extra byte of room would hide a stream longer than announced; the
  // decoder reports that as an error with the exact size.
  auto result = BrotliDecoderDecompress(asset.brotli_size, asset.brotli, &decoded,
                                        reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) {
    return std::unexpected("the asset " + std::string(asset.path) + " did not decompress");
  }
  return out;
}

// Replaces the whole label list: granting a command to "opening" and then to "session" leaves only
// "session".
void Capabilities::grant(std::string command, std::vector<std::string> labels) {
  grants_[std::move(command)] = std::move(labels);
}

bool Capabilities::granted(std::string_view command, std::string_view label) const {
  auto it = grants_.find(command);
  if (it == grants_.end()) return false;
  return std::find(it->second.begin(), it->second.end(), label) != it->second.end();
}

// The pointer leads into the table itself, so a later grant of the same command changes the list
// behind it.
const std::vector<std::string>* Capabilities::labels_of(std::string_view command) const {
  auto it = grants_.find(command);
  return it == grants_.end() ? nullptr : &it->second;
}

std::string content_security_policy(const AppConfig& config) {
  std::string out;
  for (const CspDirective& d : config.csp) {
    // The separator goes before every directive but the first, so none trails: default-src with
    // 'self' and img-src with 'self' and data: give "default-src 'self'; img-src 'self' data:".
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const std::string& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> asset_headers(const AppConfig& config) {
  return {{"Content-Security-Policy", content_security_policy(config)},
          {"X-Content-Type-Options", "nosniff"},
          {"Cache-Control", "no-store"}};
}

std::string page_url(std::string_view page) {
  std::string url(origin);
  // Puts exactly one slash after the origin when the page has none: "windows/a.html" and
  // "/windows/a.html" give the same address, and an empty page gives the origin with a bare slash.
  if (page.empty() || page.front() != '/') url += '/';
  url += page;
  return url;
}

namespace {

// An unset, empty or relative variable falls through to HOME, which must be absolute too;
// otherwise there is no folder.
std::optional<std::filesystem::path> xdg(const char* variable, const char* fallback_under_home) {
  if (const char* v = std::getenv(variable); v && *v && v[0] == '/') return std::filesystem::path(v);
  const char* home = std::getenv("HOME");
  if (!home || !*home || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / fallback_under_home;
}

}  // namespace

Folders resolve_folders(std::string_view identifier) {
  Folders f;
  // Without an identifier the paths would be the shared base folders themselves, so all three stay
  // unset.
  if (identifier.empty()) return f;
  if (auto d = xdg("XDG_DATA_HOME", ".local/share")) f.local_data = *d / identifier;
  if (auto c = xdg("XDG_CONFIG_HOME", ".config")) f.config = *c / identifier;
  if (auto s = xdg("XDG_STATE_HOME", ".local/state")) f.logs = *s / identifier / "logs";
  return f;
}

// ---------------------------------------------------------------------------

void Reply::resolve(Json value) {
  {
    // The lock covers only the claim of the answer. It is released before deliver, because an
    // implementation that called answered() from there would lock the same non-recursive mutex
    // twice.
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
  }
  deliver(std::move(value));
}

void Reply::reject(std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (answered_) return;
    answered_ = true;
  }
  deliver(std::unexpected(std::move(message)));
}

bool Reply::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

// Does nothing after an earlier answer, since reject checks the flag. It must run from the derived
// destructor: by the time the base destructor runs, the derived deliver can no longer be called.
void Reply::reject_if_unanswered() { reject("the command ended without an answer"); }

std::string not_allowed_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::string not_found_text(std::string_view command) {
  return "Command " + std::string(command) + "\n not found";
}

// ---------------------------------------------------------------------------

std::vector<EventQueue::Event> EventQueue::push(const std::string& window, Event event) {
  std::lock_guard lock(mutex_);
  PerWindow& w = windows_[window];
  // Hands the event straight back for delivery once the page has listened, to whatever event name;
  // the names in `events` are not consulted.
  if (w.listened) return {std::move(event)};
  w.waiting.push_back(std::move(event));
  return {};
}

std::vector<EventQueue::Event> EventQueue::listen(const std::string& window, const std::string& event) {
  std::lock_guard lock(mutex_);
  PerWindow& w = windows_[window];
  if (std::find(w.events.begin(), w.events.end(), event) == w.events.end()) w.events.push_back(event);
  w.listened = true;
  // Setting the flag and emptying the queue happen under one lock, so no push can slip an event in
  // between and leave it stranded. The first listen releases all waiting events, whatever their
  // names; a second one gets an empty list.
  return std::exchange(w.waiting, {});
}

// Leaves `listened` set, so later events are still handed out rather than queued.
void EventQueue::unlisten(const std::string& window, const std::string& event) {
  std::lock_guard lock(mutex_);
  PerWindow& w = windows_[window];
  std::erase(w.events, event);
}

// Keeps `waiting`: events the page never received are still there for its next listen.
void EventQueue::reset(const std::string& window) {
  std::lock_guard lock(mutex_);
  PerWindow& w = windows_[window];
  w.listened = false;
  w.events.clear();
}

bool EventQueue::listening(const std::string& window) const {
  std::lock_guard lock(mutex_);
  // Looks up with find so that asking about an unknown window creates no entry.
  auto it = windows_.find(window);
  return it != windows_.end() && it->second.listened;
}

// ---------------------------------------------------------------------------

std::expected<std::pair<std::string, Json>, std::string> read_message(const Json& message, std::string_view window,
                                                                       const Capabilities& capabilities) {
  if (!message.is_object()) return std::unexpected("the message is not a command");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return std::unexpected("the message names no command");
  // The grant comes first: a window learns nothing of a command it may not
  // call, whatever arguments it sends.
  if (!capabilities.granted(cmd->get_ref<const std::string&>(), window)) {
    return std::unexpected(not_allowed_text(cmd->get_ref<const std::string&>()));
  }
  Json args = Json::object();
  // Absent and null arguments both count as none and become an empty object.
  if (auto a = message.find("args"); a != message.end() && !a->is_null()) {
    if (!a->is_object()) {
      return std::unexpected("invalid args for command `" + cmd->get<std::string>() +
                             "`: the arguments are not an object");
    }
    args = *a;
  }
  return std::pair{cmd->get<std::string>(), std::move(args)};
}

// Must stay in step with the branches of frame_command: a name listed only here is answered as not
// found. The page contract tool writes each key as a text argument, so an argument of another type
// would be misdescribed there.
const std::vector<std::pair<std::string, std::vector<std::string>>>& frame_commands() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> commands{
      {"frame:listen", {"event"}},
      {"frame:unlisten", {"event"}},
      {"frame:close", {}},
      {"frame:minimize", {}},
      {"frame:toggle_maximize", {}},
      {"frame:internal_toggle_maximize", {}},
      {"frame:is_maximized", {}},
      {"frame:is_minimized", {}},
      {"frame:start_dragging", {}},
      {"frame:clipboard_write_text", {"text"}},
  };
  return commands;
}

namespace {

// The text argument `key` of a framework command, or the refusal.
std::expected<std::string, std::string> text_arg(const Call& call, const char* key) {
  auto prefix = "invalid args `" + std::string(key) + "` for command `" + call.command + "`: ";
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return std::unexpected(prefix + "command " + call.command + " missing required key " + key);
  }
  if (!it->is_string()) return std::unexpected(prefix + "invalid type: expected a string");
  return it->get<std::string>();
}

void frame_command(App& app, const BridgeHooks& hooks, const Call& call) {
  // Relies on dispatch_call having checked the prefix and the reply: "frame:close" becomes
  // "close".
  const std::string name = call.command.substr(std::string_view("frame:").size());
  auto& reply = *call.reply;
  if (name == "listen" || name == "unlisten") {
    auto event = text_arg(call, "event");
    if (!event) return reply.reject(event.error());
    if (name == "listen") {
      if (hooks.listen) hooks.listen(call.window, *event);
    } else if (hooks.unlisten) {
      hooks.unlisten(call.window, *event);
    }
    return reply.resolve(nullptr);
  }
  if (name == "clipboard_write_text") {
    auto text = text_arg(call, "text");
    if (!text) return reply.reject(text.error());
    auto done = app.clipboard_write_text(*text);
    if (!done) return reply.reject(done.error());
    return reply.resolve(nullptr);
  }
  // Looked up only now because the commands above work without a window object.
  Window* w = app.window(call.window);
  if (!w) return reply.reject("the window " + call.window + " does not exist");
  if (name == "close") {
    w->close();
  } else if (name == "minimize") {
    w->minimize();
  } else if (name == "toggle_maximize" || name == "internal_toggle_maximize") {
    if (w->is_maximized()) {
      w->unmaximize();
    } else {
      w->maximize();
    }
  } else if (name == "is_maximized") {
    return reply.resolve(w->is_maximized());
  } else if (name == "is_minimized") {
    return reply.resolve(w->is_minimized());
  } else if (name == "start_dragging") {
    w->start_dragging();
  } else {
    return reply.reject(not_found_text(call.command));
  }
  reply.resolve(nullptr);
}

}  // namespace

void dispatch_call(App& app, const CommandHandler& handler, const BridgeHooks& hooks, Call call) {
  if (!call.reply) return;
  // Keeps the promise that args is an object, on which the key lookups in text_arg rest.
  if (!call.args.is_object()) call.args = Json::object();
  // Stands before the prefix test, so the framework's own commands need a grant like any other.
  if (!app.config().capabilities.granted(call.command, call.window)) {
    call.reply->reject(not_allowed_text(call.command));
    return;
  }
  if (call.command.starts_with("frame:")) {
    frame_command(app, hooks, call);
    return;
  }
  // The empty handler is tested first because calling an empty std::function throws. A handler
  // that returns false must not have answered, or this refusal is silently dropped.
  if (!handler || !handler(call)) call.reply->reject(not_found_text(call.command));
}

}  // namespace tesk::framework
