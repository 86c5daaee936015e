// The strict base64 codecs: what decodes encodes back to exactly the input
// (no second spelling of the same bytes is accepted).
#include "base/src/base64.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk;
  const auto text = fuzz::text_of(data, size);
  if (auto b = base64::decode(text)) fuzz::check(base64::encode(*b) == text, "standard: encode(decode(x)) == x");
  if (auto b = base64::decode_url(text)) fuzz::check(base64::encode_url(*b) == text, "url: encode(decode(x)) == x");
  if (auto b = base64::decode_url_padded(text)) {
    fuzz::check(base64::encode_url_padded(*b) == text, "padded url: encode(decode(x)) == x");
  }
  auto bytes = base64::decode(base64::encode(text));
  fuzz::check(bytes && std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()) == text,
              "decode(encode(x)) == x");
  return 0;
}
