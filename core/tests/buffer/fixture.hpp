// Shared set-up of the buffer tests: a fresh in-memory vault installed as the
// key's vault, and a temp folder of the test's own that is deleted afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "base/src/log.hpp"
#include "base/src/random.hpp"
#include "core/src/buffer.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/vault.hpp"

namespace tesk::buffer::test {

namespace fs = std::filesystem;

inline fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "tesk-buffer-XXXXXX").string();
  char* made = ::mkdtemp(pattern.data());
  if (!made) throw std::runtime_error("no temp folder");
  return fs::path(made);
}

inline Bytes read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Packet i: 1600 samples (the last of a list may be shorter), bytes that name i.
inline Packet packet(std::size_t i, std::uint16_t samples = 1600, std::size_t size = 0) {
  Packet p;
  p.samples = samples;
  std::size_t n = size ? size : 40 + (i % 7) * 13;
  p.bytes.resize(n);
  for (std::size_t k = 0; k < n; ++k) p.bytes[k] = static_cast<std::uint8_t>(i * 31 + k);
  return p;
}

inline Packets packets(std::size_t n) {
  Packets out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(packet(i));
  return out;
}

// The value of a result that must hold one; a test failure (and an empty
// value) otherwise, never undefined behaviour.
template <class T>
T ok(IoResult<T> result) {
  if (!result) {
    ADD_FAILURE() << "unexpected error: " << kind_name(result.error().kind) << " \"" << result.error().text() << "\"";
    return T{};
  }
  return std::move(*result);
}
template <class T>
T ok(std::optional<T> value) {
  if (!value) {
    ADD_FAILURE() << "unexpected nothing";
    return T{};
  }
  return std::move(*value);
}
// The error of a result that must have failed.
template <class T>
IoError err(const IoResult<T>& result) {
  if (result) {
    ADD_FAILURE() << "unexpected success";
    return IoError{};
  }
  return result.error();
}

inline constexpr std::string_view session_id = "AbCdEfGhIjKlMnOpQr-_12";
inline constexpr std::string_view organization_id = "org-7";

class BufferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    protection::testing::reset();
    tesk::testing::fail_entropy(false);
    vault = std::make_shared<MemoryVault>();
    protection::keep_key_in(vault);
    root = make_temp_folder() / "buffer";
  }
  void TearDown() override {
    tesk::testing::fail_entropy(false);
    protection::testing::reset();
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
  }

  SessionBuffer session(std::uint32_t epoch = 3) const {
    return *SessionBuffer::of(root, std::string(organization_id), std::string(session_id), epoch);
  }
  fs::path folder() const { return root / session_id; }

  std::shared_ptr<MemoryVault> vault;
  fs::path root;
};

}  // namespace tesk::buffer::test
