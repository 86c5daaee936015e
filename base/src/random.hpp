// Secure random bytes from the system's entropy source (getentropy).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tesk {

// `n` bytes, requested in chunks of at most 256 bytes; nothing when the
// source fails.
std::optional<std::vector<std::uint8_t>> random_bytes(std::size_t n);

// Fills `out` (at most 256 bytes) from the same source, through a small
// per-thread reserve that one getentropy call refills: many short draws (a
// nonce per block) cost one system call per reserve, not one each. Every
// byte is handed out once; the reserve is dropped in a forked child. False
// when the source fails.
bool random_fill(std::span<std::uint8_t> out);

// 43 characters of unpadded base64url over 32 random bytes; nothing when the
// source fails.
std::optional<std::string> random_token();

namespace testing {
// Makes the entropy source fail (true) or work again (false), for tests of
// the callers' failure paths. Process-wide.
void fail_entropy(bool fail);
}  // namespace testing

}  // namespace tesk
