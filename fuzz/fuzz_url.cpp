// The URL rules: an accepted origin is its own serialization; a parsed URL
// parses again to the same URL from its own text; request targets resolve.
#include "core/src/url.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk;
  const auto text = fuzz::text_of(data, size);
  if (auto origin = url::parse_origin(text)) {
    fuzz::check(origin->origin() == text, "an accepted origin is its own serialization");
  }
  if (auto u = url::parse(text)) {
    auto again = url::parse(u->href());
    fuzz::check(again.has_value() && again->href() == u->href(), "parse(href) keeps the URL");
    (void)url::websocket_url(*u);
  }
  if (auto target = url::parse_request_target(text)) (void)target->href();
  (void)url::form_parse(text);
  (void)url::percent_decode(text);
  return 0;
}
