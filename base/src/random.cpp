#include "base/src/random.hpp"

#include <pthread.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>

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

namespace {

// 240 bytes: twenty 12-byte nonces per refill.
struct Reserve {
  std::array<std::uint8_t, 240> bytes{};
  std::size_t used = 240;  // all used: refill first
  ~Reserve() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};
thread_local Reserve reserve;

void drop_reserve_in_child() {
  OPENSSL_cleanse(reserve.bytes.data(), reserve.bytes.size());
  reserve.used = reserve.bytes.size();
}

}  // namespace

bool random_fill(std::span<std::uint8_t> out) {
  static std::once_flag at_fork;
  // A forked child must never hand out the bytes its parent hands out too.
  std::call_once(at_fork, [] { pthread_atfork(nullptr, nullptr, drop_reserve_in_child); });
  if (entropy_fails.load()) return false;
  if (out.size() > reserve.bytes.size()) return false;
  if (reserve.bytes.size() - reserve.used < out.size()) {
    if (::getentropy(reserve.bytes.data(), reserve.bytes.size()) != 0) return false;
    reserve.used = 0;
  }
  std::memcpy(out.data(), reserve.bytes.data() + reserve.used, out.size());
  // Handed out once: the reserve forgets what it gave.
  OPENSSL_cleanse(reserve.bytes.data() + reserve.used, out.size());
  reserve.used += out.size();
  return true;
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
