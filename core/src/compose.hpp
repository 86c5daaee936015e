// The composition root: compose_core builds every controller once, each with
// the ports it needs, and returns them together as the Core. Only here are
// implementations chosen.
#pragma once

#include <filesystem>
#include <optional>

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/src/core_slot.hpp"
#include "core/src/vault.hpp"
#include "framework/framework.hpp"

namespace tesk {

// The built-in settings of this build (CMake cache values with production
// defaults). Tests hand loopback origins and their own trust anchors.
struct Settings {
  std::string sign_in_origin = TESK_SIGN_IN_ORIGIN;
  std::string identity_origin = TESK_IDENTITY_ORIGIN;
  std::string token_origin = TESK_TOKEN_ORIGIN;
  std::string updater_pubkey = TESK_UPDATER_PUBKEY;
  // PEM trust anchors for TLS; nothing: the system's.
  std::optional<std::string> trust_anchors;
};

// Opens the keychain item (service, account) as a Vault.
using VaultOpener =
    std::function<std::expected<VaultHandle, VaultError>(const std::string& service, const std::string& account)>;

struct ComposePorts {
  VaultOpener open_vault;  // nothing: the program's keychain
  // The program file an update replaces; nothing: the running executable.
  std::optional<std::filesystem::path> update_target;
};

// Builds the Core, or fails with one of:
//   "the sign-in page origin of this build is not an origin"
//   "the vault did not open: " + the vault's error text
//   "the vault of the buffer's key did not open: " + the vault's error text
//   the HTTP client's error message
std::expected<Core, std::string> compose_core(framework::App& app, const Settings& settings,
                                              const ComposePorts& ports = {});

}  // namespace tesk
