// The command table and the command handler of the bridge.
//
// The table is the one list of the program's commands: each entry names the
// command, the windows granted it, its argument keys with their types, and its
// serving code. The capability table (configuration.cpp) and the handler are
// both built from it. How an entry is served says how it runs:
//   ServeSync      synchronous, on the main thread, no Core needed
//   ServeSyncCore  synchronous, reads CoreSlot::now; answers null before publication
//   ServeTask      a task on the async runtime, no Core needed
//   ServeCore      a task that awaits CoreSlot::get ("the core did not start")
// An asynchronous entry also says whether the calling window is checked
// before the Core is awaited (`WindowFirst`): such a command answers another
// window at once, even while the core has not started. Without it the Core
// comes first, and the serving code checks the window itself where it must.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/src/core_slot.hpp"
#include "framework/framework.hpp"

namespace tesk {

using Json = framework::Json;
using Answer = std::expected<Json, std::string>;

enum class Grant { Opening, Session, Both };

enum class ArgType {
  Text,
  OptionalText,
  Bool,
  Unsigned,
  OptionalU32,
  TextList,
  Enum,          // a text that `read_enum` accepts
  OptionalEnum,
  Value,         // a record or enumeration of the serving code, any JSON but null
  OptionalValue,
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
  // For Enum and OptionalEnum: checks the text; its error is the refusal.
  std::expected<void, std::string> (*read_enum)(std::string_view text) = nullptr;
  // For Value and OptionalValue: checks the record; its error is the refusal.
  std::expected<void, std::string> (*read_value)(const Json& value) = nullptr;
};

// What serving code gets: the calling window, the application handle and the
// arguments as read (every key present has the declared type; an absent
// optional argument is missing or null).
struct CallContext {
  framework::App* app;
  std::string window;
  Json args;
};

using ServeSync = std::function<Answer(CallContext&)>;
using ServeSyncCore = std::function<Answer(const Core&, CallContext&)>;
using ServeTask = std::function<Async<Answer>(CallContext)>;
using ServeCore = std::function<Async<Answer>(Core, CallContext)>;

// The calling window a command serves, checked before its Core is awaited;
// any other window gets `refusal` without waiting.
struct WindowFirst {
  std::string_view window;
  Answer refusal;
};

struct Command {
  std::string_view name;
  Grant grant;
  std::vector<ArgSpec> args;
  std::variant<ServeSync, ServeSyncCore, ServeTask, ServeCore> serve;
  // Only with ServeTask or ServeCore: the one window served, checked first.
  std::optional<WindowFirst> window_first;

  bool synchronous() const { return serve.index() <= 1; }
  bool needs_core() const { return serve.index() == 1 || serve.index() == 3; }
};

// The program's commands, in the table's order.
std::span<const Command> command_table();
const Command* find_command(std::string_view name);
std::vector<std::string> granted_labels(Grant grant);

// Reads the call's arguments in declaration order; the first unreadable one
// gives "invalid args `<key>` for command `<name>`: <reader's text>".
std::expected<Json, std::string> read_args(const Command& command, const Json& args);

// The answer of a command whose serving code is not part of this build yet.
std::string not_served_text(std::string_view command);

// How an asynchronous entry (ServeTask, ServeCore) serves a call whose
// arguments are read: the window check of `window_first`, then the wait for
// the Core, then the serving code. The bridge serves every such call this
// way; tests call it to get past the capability table.
Async<Answer> serve_task(const Command& command, CoreSlot slot, CallContext call);

// The command handler the framework calls for every granted call.
class CommandBridge {
 public:
  CommandBridge(CoreSlot slot, Executor tasks) : slot_(std::move(slot)), tasks_(std::move(tasks)) {}
  // True when the name is a command of the table (the call is then answered,
  // now or by the task started here); false otherwise.
  bool handle_command(framework::App& app, const framework::Call& call) const;

 private:
  CoreSlot slot_;
  Executor tasks_;
};

}  // namespace tesk
