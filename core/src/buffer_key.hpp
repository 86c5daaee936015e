// The session buffer's key and the sealing of one block.
//
// Every block of a turn file is sealed with AES-256-GCM under one key per user
// account on the machine: 32 random bytes made on first use and kept, as
// padded standard base64, in the vault item "buffer-key". The key is loaded
// once per process and cached; a failed load caches nothing, so the next block
// tries the vault again.
//
// This header also holds the error value of the whole buffer module: a kind
// (the platform's I/O error kinds) and, for the errors made here, a fixed text.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/src/vault.hpp"

namespace tesk::buffer {

using Bytes = std::vector<std::uint8_t>;

// The kinds of an I/O error, printed in logs by their names ("NotFound",
// "PermissionDenied", "InvalidData", "UnexpectedEof", "Other", ...).
enum class IoKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  Interrupted,
  WouldBlock,
  StorageFull,
  ReadOnlyFilesystem,
  IsADirectory,
  NotADirectory,
  DirectoryNotEmpty,
  Other,
};
std::string_view kind_name(IoKind kind);
// The kind of a system error code (errno values and std::errc).
IoKind kind_of(std::error_code code);

// The errors the buffer makes itself; `System` is a failure of the file system
// (its code is kept), `ShortRange` the text-less "UnexpectedEof" of a read.
enum class Fault : std::uint8_t {
  System,
  ShortRange,
  // reader
  NoMark,
  AnotherMark,
  ImpossibleHeader,
  DidNotUnseal,
  NoDigest,
  DigestMismatch,
  PacketsDoNotParse,
  AnotherPacketCount,
  AnotherSampleCount,
  // writer
  ImpossibleSealedSize,
  PacketDoesNotFit,
  RecordNotSerialized,
  // key and cipher
  NotSealed,
  NoNonceRandomness,
  NoVault,
  KeyNotAvailable,
};

struct IoError {
  IoKind kind = IoKind::Other;
  Fault fault = Fault::System;
  std::error_code code;  // set for `Fault::System`

  // The fixed text of an error made here; empty for system errors and for
  // `Fault::ShortRange`.
  std::string_view text() const;

  // True when the file may well be sound but its key cannot be had right now
  // (the vault failed or was never installed). Such a file is kept and read
  // again later; it is never taken for a damaged one.
  bool key_not_available_now() const {
    return fault == Fault::KeyNotAvailable || fault == Fault::NoVault;
  }

  friend bool operator==(const IoError& a, const IoError& b) {
    return a.kind == b.kind && a.fault == b.fault && a.code == b.code;
  }
};

IoError made(Fault fault);  // the kind follows from the fault
IoError system_error(std::error_code code);
IoError system_error_of_errno(int errno_value);

// For `tesk::log::error_variant`: the kind's name.
inline std::string_view variant_name(const IoError& error) { return kind_name(error.kind); }

template <class T>
using IoResult = std::expected<T, IoError>;

inline constexpr std::size_t key_size = 32;
inline constexpr std::size_t nonce_size = 12;
inline constexpr std::size_t tag_size = 16;
using Key = std::array<std::uint8_t, key_size>;

namespace cipher {

// Loads the key from the vault, or makes and stores a new one. A vault failure
// is returned as the vault's own failure name and leaves the item untouched; a
// stored text that is not padded base64 of exactly 32 bytes is replaced, with
// a warning. No randomness gives "no_randomness".
std::expected<Key, std::string> key_in(Vault& vault);

}  // namespace cipher

namespace protection {

// Installs the vault of the key once. A later call keeps the first vault and
// logs a debug line.
void keep_key_in(VaultHandle vault);

// The key, from the cache or (first successful call) from the vault. The cache
// lock is held across the vault access, so concurrent first calls read the
// vault once. Failure: "the key is not available" (kind "Other"), with a
// warning naming the vault's failure; nothing is cached.
IoResult<Key> key_of();

namespace testing {
// Empties the installed vault and the key cache, so that one test process can
// walk the key's whole life more than once. Never called by the program.
void reset();
}  // namespace testing

}  // namespace protection

// Seals one block's plain text with AES-256-GCM (96-bit nonce, 128-bit tag,
// no associated data): nonce (12 bytes), ciphertext, tag (16 bytes). A fresh
// random nonce for every block; each thread keeps one keyed context per
// direction.
IoResult<Bytes> seal_block(std::span<const std::uint8_t> plain);
// Opens a sealed block; damaged bytes or another key give "the block did not
// unseal" (kind "InvalidData").
IoResult<Bytes> open_block(std::span<const std::uint8_t> sealed);

}  // namespace tesk::buffer
