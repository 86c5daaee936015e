// The bridge's page messages and every command's arguments: a message is read
// or refused with a text; the arguments of a command are read or refused.
#include "core/src/commands.hpp"
#include "core/src/configuration.hpp"
#include "framework/framework.hpp"
#include "base/src/json.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk;
  static const auto config = application_configuration({});
  if (size == 0) return 0;
  const auto table = command_table();
  const Command& command = table[data[0] % table.size()];
  auto parsed = json::parse_strict(fuzz::text_of(data + 1, size - 1));
  if (!parsed) return 0;
  (void)read_args(command, *parsed);
  for (const char* window : {"opening", "session"}) {
    auto read = framework::read_message(*parsed, window, config.capabilities);
    if (read) fuzz::check(config.capabilities.granted(read->first, window), "a read message is granted");
  }
  return 0;
}
