#include "base/src/random.hpp"

#include <unistd.h>

#include <atomic>

#include "base/src/base64.hpp"

namespace tesk {
namespace {
std::atomic<bool> entropy_fails{false};
}

std::optional<std::vector<std::uint8_t>> random_bytes(std::size_t n) {
  if (entropy_fails.load()) return std::nullopt;
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  while (done < n) {
    std::size_t chunk = std::min<std::size_t>(256, n - done);
    if (::getentropy(out.data() + done, chunk) != 0) return std::nullopt;
    done += chunk;
  }
  return out;
}

std::optional<std::string> random_token() {
  auto bytes = random_bytes(32);
  if (!bytes) return std::nullopt;
  return base64::encode_url(*bytes);
}

namespace testing {
void fail_entropy(bool fail) { entropy_fails.store(fail); }
}  // namespace testing

}  // namespace tesk
