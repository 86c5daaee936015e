// The strict JSON reader: a value it accepts writes back to text that reads
// as the same value, and the ordered reader agrees on what it accepts.
#include "base/src/json.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk;
  const auto text = fuzz::text_of(data, size);
  auto value = json::parse_strict(text);
  auto ordered = json::parse_strict_ordered(text);
  fuzz::check(value.has_value() == ordered.has_value(), "both readers accept the same texts");
  if (!value) return 0;
  auto again = json::parse_strict(json::dump_compact(*value));
  fuzz::check(again.has_value() && *again == *value, "a value written back reads the same");
  return 0;
}
