// The loopback listener's request head: a code it takes from the request
// line is a valid code, and only for the expected state.
#include "core/src/loopback.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk;
  const auto head = fuzz::text_of(data, size);
  (void)loopback::is_utf8(head);
  if (auto code = loopback::callback_code(head, "st4te")) {
    fuzz::check(loopback::is_code(*code), "the code taken is a valid code");
    fuzz::check(head.starts_with("GET "), "only a GET request line gives a code");
  }
  return 0;
}
