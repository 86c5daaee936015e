// The update manifest and the version order. The first byte picks:
// - a manifest body: an offer read is above the running version, over https,
//   and written back as a manifest of our own (with or without platforms)
//   reads the same;
// - versions (three lines): the order is strict (never above itself, never
//   both ways), transitive, and ignores build metadata.
#include <nlohmann/json.hpp>

#include "core/src/update.hpp"
#include "fuzz/harness.hpp"

namespace {

using namespace tesk;

constexpr std::string_view running = "0.1.18";
constexpr std::string_view target = "darwin-aarch64";

void manifest(std::string_view body) {
  auto read = update::read_manifest(body, target, running);
  if (!read || !*read) return;
  const update::Offer& offer = **read;
  fuzz::check(update::version_above(offer.version, running) == true, "an offer is above the running version");
  fuzz::check(offer.package.scheme == "https", "an offer's package is over https");
  nlohmann::json again = {{"version", offer.version},
                          {"platforms", {{std::string(target), {{"url", offer.package.href()}, {"signature", offer.signature}}}}}};
  auto back = update::read_manifest(again.dump(), target, running);
  fuzz::check(back && *back && **back == offer, "an offer written back reads the same");
  auto flat = update::read_manifest(
      nlohmann::json{{"version", offer.version}, {"url", offer.package.href()}, {"signature", offer.signature}}.dump(),
      target, running);
  fuzz::check(flat && *flat && **flat == offer, "an offer without platforms reads the same");
}

void versions(std::string_view text) {
  std::string parts[3];
  for (auto& part : parts) {
    const auto feed = text.find('\n');
    part = std::string(text.substr(0, feed));
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
  }
  const auto& [a, b, c] = parts;
  const auto ab = update::version_above(a, b), ba = update::version_above(b, a);
  if (update::version_above(a, a)) fuzz::check(!*update::version_above(a, a), "a version is not above itself");
  if (ab && ba) fuzz::check(!(*ab && *ba), "two versions are not above each other");
  const auto bc = update::version_above(b, c), ac = update::version_above(a, c);
  if (ab && bc && ac && *ab && *bc) fuzz::check(*ac, "the order is transitive");
  if (ab && a.find('+') == std::string::npos) {
    fuzz::check(update::version_above(a + "+build.7", b) == ab, "build metadata is ignored");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  if (data[0] % 2 == 0) {
    manifest(text);
  } else {
    versions(text);
  }
  return 0;
}
