/*
 * Keeps two system-wide key combinations, one that reopens and one that panics, registered with
 * the system and saved as text. Combination parses and judges the text, and ShortcutsController
 * loads the saved pair, registers it and changes or restores it, reporting each result as JSON to
 * the window's commands. Loading registers nothing: a combination takes effect once check, change
 * or restore has run. A key press comes back as an id, which is matched against the registered
 * pair and then starts the action on a task.
 */
#include "core/src/shortcuts.hpp"

#include <array>

#include "base/src/json.hpp"
#include "base/src/log.hpp"
#include "base/src/task.hpp"
#include "core/src/core_slot.hpp"
#include "core/src/shell_commands.hpp"

namespace tesk {

namespace {

constexpr std::string_view target = "tesk_lib::shortcuts";

// The key names a combination may use: 26 letters, 10 digits and 23 function keys, with F12 not
// among them. The first entry doubles as the fallback in Combination::make.
constexpr std::array<std::string_view, 59> codes{
    "KeyA",   "KeyB",   "KeyC",   "KeyD",   "KeyE",   "KeyF",   "KeyG",   "KeyH",   "KeyI",   "KeyJ",
    "KeyK",   "KeyL",   "KeyM",   "KeyN",   "KeyO",   "KeyP",   "KeyQ",   "KeyR",   "KeyS",   "KeyT",
    "KeyU",   "KeyV",   "KeyW",   "KeyX",   "KeyY",   "KeyZ",   "Digit0", "Digit1", "Digit2", "Digit3",
    "Digit4", "Digit5", "Digit6", "Digit7", "Digit8", "Digit9", "F1",     "F2",     "F3",     "F4",
    "F5",     "F6",     "F7",     "F8",     "F9",     "F10",    "F11",    "F13",    "F14",    "F15",
    "F16",    "F17",    "F18",    "F19",    "F20",    "F21",    "F22",    "F23",    "F24"};

// Returns the table's own view, not the caller's. A Combination keeps it as its key, and it stays
// valid after the parsed text is gone.
std::optional<std::string_view> table_code(std::string_view text) {
  for (std::string_view c : codes) {
    if (c == text) return c;
  }
  return std::nullopt;
}

std::string kind_text(GlobalShortcut k) { return std::string(to_text(k)); }

}  // namespace

std::span<const std::string_view> key_codes() { return codes; }

// Checks nothing: an unknown key silently becomes KeyA and any set of modifiers is taken. It suits
// keys fixed in code; text from outside goes through parse.
Combination Combination::make(std::string_view key, bool ctrl, bool alt, bool shift, bool cmd) {
  Combination c;
  c.key_ = table_code(key).value_or(codes[0]);
  c.ctrl_ = ctrl;
  c.alt_ = alt;
  c.shift_ = shift;
  c.cmd_ = cmd;
  return c;
}

// Splits at each plus sign, takes the last part as the key and the rest as modifiers in any order.
// "shift+ctrl+KeyV" passes; names are case-sensitive, and empty text fails because its single
// empty part is no key.
std::optional<Combination> Combination::parse(std::string_view text, bool mac) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const auto plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  auto key = table_code(parts.back());
  if (!key) return std::nullopt;
  Combination c;
  c.key_ = *key;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    bool* flag = nullptr;
    if (parts[i] == "ctrl") flag = &c.ctrl_;
    if (parts[i] == "alt") flag = &c.alt_;
    if (parts[i] == "shift") flag = &c.shift_;
    if (parts[i] == "cmd") flag = &c.cmd_;
    // Refuses an unknown modifier, an empty part as in "ctrl++KeyV", and a repeated one as in
    // "ctrl+ctrl+KeyV".
    if (!flag || *flag) return std::nullopt;
    *flag = true;
  }
  if (!mac && c.cmd_) return std::nullopt;
  // Shift does not count as enough: "shift+KeyV" and a bare "F5" are refused, while "ctrl+F5"
  // passes.
  if (!c.ctrl_ && !c.alt_ && !c.cmd_) return std::nullopt;
  return c;
}

// Tells combinations that would take a typed character away from the keyboard. On a Mac that is
// Option, with or without Shift, plus a letter or digit. Elsewhere it is Ctrl+Alt without Shift on
// the listed keys, as Ctrl+Alt can act as AltGr there.
bool Combination::types_a_character(bool mac) const {
  if (mac) {
    return alt_ && !ctrl_ && !cmd_ && (key_.starts_with("Key") || key_.starts_with("Digit"));
  }
  if (ctrl_ && alt_ && !shift_) {
    for (std::string_view k : {"KeyQ", "KeyW", "KeyE", "KeyC", "Digit1", "Digit2", "Digit3", "Digit4", "Digit5",
                               "Digit6"}) {
      if (key_ == k) return true;
    }
  }
  return false;
}

// The first rule broken names the refusal. Off the Mac, "shift+KeyE" is Incomplete,
// "ctrl+alt+KeyE" types a character, and "ctrl+alt+shift+KeyE" passes unless the other shortcut
// has it.
std::expected<Combination, Combination::Refusal> Combination::validate(std::string_view text,
                                                                       const Combination& other, bool mac) {
  auto c = parse(text, mac);
  if (!c) return std::unexpected(Refusal::Incomplete);
  if (c->types_a_character(mac)) return std::unexpected(Refusal::TypesACharacter);
  if (*c == other) return std::unexpected(Refusal::SameAsOther);
  return *c;
}

// Modifiers come out in a fixed order, so "shift+ctrl+KeyV" becomes "ctrl+shift+KeyV". This form
// is registered, saved and turned into the hotkey id, and parse reads it back, so changing it
// affects all of these.
std::string Combination::text() const {
  std::string out;
  if (ctrl_) out += "ctrl+";
  if (alt_) out += "alt+";
  if (shift_) out += "shift+";
  if (cmd_) out += "cmd+";
  out += key_;
  return out;
}

std::string Combination::label(bool mac_labels) const {
  std::vector<std::string> pieces;
  if (ctrl_) pieces.emplace_back(mac_labels ? "Control" : "Ctrl");
  if (alt_) pieces.emplace_back(mac_labels ? "Option" : "Alt");
  if (shift_) pieces.emplace_back("Shift");
  if (cmd_) pieces.emplace_back("Command");
  // Only this local view is shortened; the key itself keeps its prefix. "KeyV" shows as V and
  // "Digit5" as 5, while "F5" stays whole, giving for example "Ctrl + Shift + V".
  std::string_view k = key_;
  if (k.starts_with("Key")) {
    k.remove_prefix(3);
  } else if (k.starts_with("Digit")) {
    k.remove_prefix(5);
  }
  pieces.emplace_back(k);
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += " + ";
    out += pieces[i];
  }
  return out;
}

std::string_view to_text(Combination::Refusal r) {
  switch (r) {
    case Combination::Refusal::Incomplete: return "incomplete";
    case Combination::Refusal::TypesACharacter: return "types_a_character";
    case Combination::Refusal::SameAsOther: return "same_as_other";
  }
  return "incomplete";
}

std::string_view to_text(GlobalShortcut k) { return k == GlobalShortcut::Reopen ? "reopen" : "panic"; }

std::optional<GlobalShortcut> global_shortcut_from(std::string_view text) {
  if (text == "reopen") return GlobalShortcut::Reopen;
  if (text == "panic") return GlobalShortcut::Panic;
  return std::nullopt;
}

// Control+Option+Command on a Mac, Ctrl+Alt+Shift elsewhere. Both sets pass types_a_character, and
// the differing keys keep the two shortcuts apart.
Combination factory_combination(GlobalShortcut kind, bool mac) {
  const std::string_view key = kind == GlobalShortcut::Reopen ? "KeyV" : "KeyX";
  return mac ? Combination::make(key, true, true, false, true) : Combination::make(key, true, true, true, false);
}

std::string_view to_text(ShortcutChange c) {
  switch (c) {
    case ShortcutChange::Changed: return "changed";
    case ShortcutChange::Taken: return "taken";
    case ShortcutChange::Refused: return "refused";
  }
  return "changed";
}

framework::Json GlobalShortcuts::to_json() const {
  auto one = [](const ShortcutStatus& s) {
    return framework::Json{{"combination", s.combination.text()}, {"registered", s.registered}};
  };
  return framework::Json{{"reopen", one(reopen)}, {"panic", one(panic)}};
}

framework::Json ShortcutChangeReport::to_json() const {
  framework::Json j{{"outcome", std::string(tesk::to_text(outcome))}};
  // The key is present only when the combination was refused by validate; "taken" comes without
  // it.
  if (refusal) j["refusal"] = std::string(tesk::to_text(*refusal));
  j["shortcuts"] = shortcuts.to_json();
  return j;
}

framework::Json ShortcutRestoreReport::to_json() const {
  return framework::Json{
      {"outcomes", {{"reopen", std::string(tesk::to_text(reopen))}, {"panic", std::string(tesk::to_text(panic))}}},
      {"shortcuts", shortcuts.to_json()}};
}

// ---------------------------------------------------------------------------

namespace {

// Gives the plain error text a type of its own, so that variant_name can be overloaded for it.
struct FacilityError {
  std::string text;
};
std::string variant_name(const FacilityError& e) { return e.text; }

}  // namespace

std::expected<void, std::string> AppHotkeys::register_combination(const Combination& c) {
  auto r = app_->register_hotkey(c.text());
  if (!r) return std::unexpected(log::error_variant(FacilityError{r.error()}));
  return {};
}

std::expected<void, std::string> AppHotkeys::unregister_combination(const Combination& c) {
  auto r = app_->unregister_hotkey(c.text());
  if (!r) return std::unexpected(log::error_variant(FacilityError{r.error()}));
  return {};
}

// ---------------------------------------------------------------------------

struct ShortcutsController::Shared {
  std::shared_ptr<HotkeyPort> hotkeys;
  std::shared_ptr<TextStore> store;
  bool mac = true;
  // Guards just the copying in and out of statuses, so kind_matching and statuses() don't wait for
  // a slow registration.
  mutable std::mutex statuses_mutex;
  GlobalShortcuts statuses;
  // Held for the whole of check, change and restore, so each one's read, registration and write
  // back are not interleaved with another's.
  std::mutex operation;
  std::mutex observer_mutex;
  std::function<void(const GlobalShortcuts&)> observer;

  GlobalShortcuts snapshot() const {
    std::lock_guard lock(statuses_mutex);
    return statuses;
  }
  void put(const GlobalShortcuts& s) {
    std::lock_guard lock(statuses_mutex);
    statuses = s;
  }
  // The observer is copied and called outside observer_mutex. The caller still holds operation,
  // however, so an observer must not call check, change or restore on the same thread.
  void tell_if_changed(const GlobalShortcuts& before, const GlobalShortcuts& now) {
    if (before == now) return;
    std::function<void(const GlobalShortcuts&)> o;
    {
      std::lock_guard lock(observer_mutex);
      o = observer;
    }
    if (o) o(now);
  }
  // Saves the combinations but not whether they are registered, which is found out anew in each
  // run. A failed write is logged, and the change stays in force.
  void save(const GlobalShortcuts& s) {
    if (!store) return;
    const std::string body =
        nlohmann::json{{"panic", s.panic.combination.text()}, {"reopen", s.reopen.combination.text()}}.dump();
    if (auto w = store->write(body); !w) {
      log::warn(target, "shortcuts: the combinations were not saved: " + w.error());
    }
  }
  std::expected<void, std::string> reg(const Combination& c) {
    // Without a port nothing can be registered, so this is an error, whereas taking a combination
    // away below counts as done.
    if (!hotkeys) return std::unexpected(std::string("Unavailable"));
    return hotkeys->register_combination(c);
  }
  std::expected<void, std::string> unreg(const Combination& c) {
    if (!hotkeys) return {};
    return hotkeys->unregister_combination(c);
  }
};

namespace {

GlobalShortcuts factory(bool mac) {
  return {{factory_combination(GlobalShortcut::Reopen, mac), false},
          {factory_combination(GlobalShortcut::Panic, mac), false}};
}

// Never fails: whatever can't be used is replaced by the factory combination, and each status
// starts unregistered.
GlobalShortcuts load(TextStore* store, bool mac) {
  if (!store) return factory(mac);
  auto text = store->read();
  if (!text) {
    log::warn(target, "shortcuts: the saved combinations were not read, and the factory ones hold: " + text.error());
    return factory(mac);
  }
  // Read without error but nothing was saved, so the factory pair is used without a warning.
  if (!*text) return factory(mac);
  auto parsed = json::parse_strict(**text);
  if (!parsed) {
    log::warn(target, "shortcuts: the saved combinations are not valid; the factory ones hold");
    return factory(mac);
  }
  GlobalShortcuts out = factory(mac);
  for (GlobalShortcut kind : {GlobalShortcut::Reopen, GlobalShortcut::Panic}) {
    const std::string name = kind_text(kind);
    const nlohmann::json* member = nullptr;
    if (parsed->is_object()) {
      if (auto it = parsed->find(name); it != parsed->end() && it->is_string()) member = &*it;
    }
    if (!member) {
      log::warn(target, "shortcuts: no saved " + name + " combination; the factory one holds");
      continue;
    }
    auto c = Combination::parse(member->get<std::string>(), mac);
    // Saved text meets the same rules as a change. One bad entry costs only its own shortcut; the
    // other is kept.
    if (!c || c->types_a_character(mac)) {
      log::warn(target, "shortcuts: the saved " + name + " combination is not valid; the factory one holds");
      continue;
    }
    out.of(kind).combination = *c;
  }
  // Compared after the loop because a saved combination can equal the factory one that filled in
  // for the other. If reopen was saved as panic's factory combination and panic is absent, both go
  // back to factory.
  if (out.reopen.combination == out.panic.combination) {
    log::warn(target, "shortcuts: the saved combinations are the same; the factory ones hold");
    return factory(mac);
  }
  return out;
}

}  // namespace

// No port and no store: the factory pair is reported, and every registration fails as
// "Unavailable".
ShortcutsController::ShortcutsController() : ShortcutsController(nullptr, nullptr, true) {}

ShortcutsController::ShortcutsController(std::shared_ptr<HotkeyPort> hotkeys, std::shared_ptr<TextStore> store,
                                         bool mac)
    : shared_(std::make_shared<Shared>()) {
  shared_->hotkeys = std::move(hotkeys);
  shared_->store = std::move(store);
  shared_->mac = mac;
  shared_->statuses = load(shared_->store.get(), mac);
}

void ShortcutsController::on_change(std::function<void(const GlobalShortcuts&)> observer) const {
  std::lock_guard lock(shared_->observer_mutex);
  // The first observer stays; a later one is refused with a warning.
  if (shared_->observer) {
    log::warn(target, "shortcuts: the shortcuts already had an observer");
    return;
  }
  shared_->observer = std::move(observer);
}

// Tries just the shortcuts not yet registered, so it can be called again and again. One that fails
// stays unregistered and is tried at the next call. Nothing is saved, as no combination changes.
GlobalShortcuts ShortcutsController::check() const {
  Shared& s = *shared_;
  std::lock_guard operation(s.operation);
  const GlobalShortcuts before = s.snapshot();
  GlobalShortcuts now = before;
  for (GlobalShortcut kind : {GlobalShortcut::Reopen, GlobalShortcut::Panic}) {
    ShortcutStatus& status = now.of(kind);
    if (status.registered) continue;
    if (auto r = s.reg(status.combination); r) {
      status.registered = true;
    } else {
      log::warn(target, "shortcuts: the " + kind_text(kind) + " shortcut is not registered: " + r.error());
    }
  }
  s.put(now);
  s.tell_if_changed(before, now);
  return now;
}

// Validates against the other shortcut, registers the new combination, takes the old one away, and
// only then stores, saves and tells. An early return reports the state from before.
ShortcutChangeReport ShortcutsController::change(GlobalShortcut kind, std::string_view text) const {
  Shared& s = *shared_;
  std::lock_guard operation(s.operation);
  const GlobalShortcuts before = s.snapshot();
  const ShortcutStatus own = before.of(kind);
  const Combination other = before.of(kind == GlobalShortcut::Reopen ? GlobalShortcut::Panic : GlobalShortcut::Reopen)
                                .combination;
  auto candidate = Combination::validate(text, other, s.mac);
  if (!candidate) return {ShortcutChange::Refused, candidate.error(), before};
  // Nothing to do if the same combination is already held. If it is the same but not registered,
  // the code goes on and tries to register it.
  if (*candidate == own.combination && own.registered) return {ShortcutChange::Changed, std::nullopt, before};
  if (auto r = s.reg(*candidate); !r) {
    // The old combination has not been touched yet, so the shortcut goes on working as before.
    log::warn(target, "shortcuts: the new " + kind_text(kind) + " combination is not registered: " + r.error());
    return {ShortcutChange::Taken, std::nullopt, before};
  }
  // The new one is held before the old one goes.
  if (own.registered && !(own.combination == *candidate)) {
    if (auto r = s.unreg(own.combination); !r) {
      // Only logged: the new combination is already held and becomes the current one regardless.
      log::warn(target, "shortcuts: the old " + kind_text(kind) + " combination was not taken away: " + r.error());
    }
  }
  GlobalShortcuts now = before;
  now.of(kind) = {*candidate, true};
  s.put(now);
  s.save(now);
  s.tell_if_changed(before, now);
  return {ShortcutChange::Changed, std::nullopt, now};
}

ShortcutRestoreReport ShortcutsController::restore() const {
  Shared& s = *shared_;
  std::lock_guard operation(s.operation);
  const GlobalShortcuts before = s.snapshot();
  GlobalShortcuts now = before;
  // Both old combinations are let go before either factory one is registered. If the two had been
  // swapped, with reopen on panic's factory keys and panic on reopen's, registering first would
  // collide with the shortcut still holding them.
  for (GlobalShortcut kind : {GlobalShortcut::Reopen, GlobalShortcut::Panic}) {
    const ShortcutStatus& st = before.of(kind);
    if (st.registered && !(st.combination == factory_combination(kind, s.mac))) {
      if (auto r = s.unreg(st.combination); !r) {
        log::warn(target, "shortcuts: the old " + kind_text(kind) + " combination was not taken away: " + r.error());
      }
      now.of(kind).registered = false;
    }
  }
  ShortcutChange outcomes[2] = {ShortcutChange::Changed, ShortcutChange::Changed};
  for (GlobalShortcut kind : {GlobalShortcut::Reopen, GlobalShortcut::Panic}) {
    const Combination f = factory_combination(kind, s.mac);
    const ShortcutStatus& st = before.of(kind);
    bool registered = true;
    // A shortcut already registered on its factory combination is left alone and counts as
    // changed.
    if (!(st.combination == f) || !st.registered) {
      if (auto r = s.reg(f); !r) {
        log::warn(target, "shortcuts: the factory " + kind_text(kind) + " combination is not registered: " + r.error());
        registered = false;
        // The index relies on Reopen being 0 and Panic 1, as the return below reads them in that
        // order.
        outcomes[int(kind)] = ShortcutChange::Taken;
      }
    }
    // The factory combination becomes the current one even if it could not be registered, so a
    // later check tries it again.
    now.of(kind) = {f, registered};
  }
  s.put(now);
  // Saved only if a combination differs from before; a mere change in registration is not stored.
  if (!(now.reopen.combination == before.reopen.combination) || !(now.panic.combination == before.panic.combination)) {
    s.save(now);
  }
  s.tell_if_changed(before, now);
  return {outcomes[0], outcomes[1], now};
}

// The id is derived afresh from the current text, so it follows each change. An unregistered
// shortcut never matches, which drops a late press of a combination already let go.
std::optional<GlobalShortcut> ShortcutsController::kind_matching(std::uint32_t id) const {
  const GlobalShortcuts s = shared_->snapshot();
  for (GlobalShortcut kind : {GlobalShortcut::Reopen, GlobalShortcut::Panic}) {
    const ShortcutStatus& st = s.of(kind);
    if (st.registered && framework::hotkey_id(st.combination.text()) == id) return kind;
  }
  return std::nullopt;
}

GlobalShortcuts ShortcutsController::statuses() const { return shared_->snapshot(); }
bool ShortcutsController::mac() const { return shared_->mac; }

void on_global_shortcut(framework::App& app, std::uint32_t id, bool pressed) {
  // The release of the keys is ignored, so one press and release acts once.
  if (!pressed) return;
  auto slot = app.managed().state<CoreSlot>();
  if (!slot) return;
  // A press that arrives while no core is in the slot is dropped.
  auto core = slot->now();
  if (!core) return;
  auto kind = core->shortcuts.kind_matching(id);
  if (!kind) return;
  auto tasks = app.managed().state<Executor>();
  if (!tasks) return;
  (void)spawn(*tasks, [](HidingController hiding, GlobalShortcut kind) -> Async<void> {
    // The controller and kind come in as parameters, not captures. The coroutine keeps its own
    // copies of parameters, while captures would go with the temporary lambda.
    if (kind == GlobalShortcut::Reopen) {
      hiding.reopen();
    } else {
      hiding.panic();
    }
    co_return;
  }(core->hiding, *kind));
}

// ---------------------------------------------------------------------------

namespace {

// Runs the work on the blocking pool and turns a std::exception into an error answer with its
// text, so a failing command still gets a reply.
template <class F>
Async<Answer> on_the_blocking_pool(F work) {
  Answer answer = std::unexpected(std::string("the blocking task failed"));
  try {
    answer = co_await blocking(std::move(work));
  } catch (const std::exception& e) {
    answer = std::unexpected(std::string(e.what()));
  }
  co_return answer;
}

}  // namespace

// Accepts just what global_shortcut_from knows; a new kind has to be added there and to this
// message.
std::expected<void, std::string> read_shortcut_kind(std::string_view text) {
  if (global_shortcut_from(text)) return {};
  return std::unexpected("unknown variant `" + std::string(text) + "`, expected `reopen` or `panic`");
}

// Asking for the shortcuts also runs check, so opening the view tries unregistered ones again. The
// work holds a copy of the controller, which shares its state with the original.
Async<Answer> global_shortcuts_command(Core core, CallContext) {
  auto work = [shortcuts = core.shortcuts]() -> Answer { return shortcuts.check().to_json(); };
  auto answer = co_await on_the_blocking_pool(std::move(work));
  co_return answer;
}

Async<Answer> change_global_shortcut_command(Core core, CallContext call) {
  // The kind must already have passed read_shortcut_kind, since the optional is dereferenced
  // without a test.
  const GlobalShortcut kind = *global_shortcut_from(call.args["kind"].get<std::string>());
  // The text is copied into the work, which therefore does not depend on call while it runs on the
  // other thread.
  auto work = [shortcuts = core.shortcuts, kind, text = call.args["combination"].get<std::string>()]() -> Answer {
    return shortcuts.change(kind, text).to_json();
  };
  auto answer = co_await on_the_blocking_pool(std::move(work));
  co_return answer;
}

Async<Answer> restore_global_shortcuts_command(Core core, CallContext) {
  auto work = [shortcuts = core.shortcuts]() -> Answer { return shortcuts.restore().to_json(); };
  auto answer = co_await on_the_blocking_pool(std::move(work));
  co_return answer;
}

}  // namespace tesk
