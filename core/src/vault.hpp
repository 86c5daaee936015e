// The port over one secret text in one keychain item. The sign-in credential
// and the buffer key each have one.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tesk {

// Errors are short static texts ("platform_failure", "no_storage_access",
// "no_entry", "bad_encoding", "too_long", "invalid", "ambiguous", "other").
using VaultError = std::string;

class Vault {
 public:
  virtual ~Vault() = default;
  // An absent item gives nothing; a secret that is not UTF-8 gives "bad_encoding".
  virtual std::expected<std::optional<std::string>, VaultError> load() = 0;
  // Creates the item or replaces its secret.
  virtual std::expected<void, VaultError> store(const std::string& text) = 0;
  // An absent item counts as deleted.
  virtual std::expected<void, VaultError> remove() = 0;
};

using VaultHandle = std::shared_ptr<Vault>;

// A vault kept in memory, for tests and for the parts of the program that run
// before the keychain is reached. Failures can be injected per operation.
class MemoryVault final : public Vault {
 public:
  std::expected<std::optional<std::string>, VaultError> load() override {
    std::lock_guard lock(mutex_);
    ++loads_;
    if (fail_load_) return std::unexpected(*fail_load_);
    return secret_;
  }
  std::expected<void, VaultError> store(const std::string& text) override {
    std::lock_guard lock(mutex_);
    ++stores_;
    if (fail_store_) return std::unexpected(*fail_store_);
    secret_ = text;
    return {};
  }
  std::expected<void, VaultError> remove() override {
    std::lock_guard lock(mutex_);
    ++removes_;
    if (fail_remove_) return std::unexpected(*fail_remove_);
    secret_.reset();
    return {};
  }

  // Test controls.
  void set_secret(std::optional<std::string> secret) {
    std::lock_guard lock(mutex_);
    secret_ = std::move(secret);
  }
  std::optional<std::string> secret() const {
    std::lock_guard lock(mutex_);
    return secret_;
  }
  void fail_load(std::optional<VaultError> e) { std::lock_guard lock(mutex_); fail_load_ = std::move(e); }
  void fail_store(std::optional<VaultError> e) { std::lock_guard lock(mutex_); fail_store_ = std::move(e); }
  void fail_remove(std::optional<VaultError> e) { std::lock_guard lock(mutex_); fail_remove_ = std::move(e); }
  int loads() const { std::lock_guard lock(mutex_); return loads_; }
  int stores() const { std::lock_guard lock(mutex_); return stores_; }
  int removes() const { std::lock_guard lock(mutex_); return removes_; }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> secret_;
  std::optional<VaultError> fail_load_, fail_store_, fail_remove_;
  int loads_ = 0, stores_ = 0, removes_ = 0;
};

// One generic-password item of the desktop's keychain (the Secret Service,
// through libsecret), named by a service (the application's identifier) and
// an account. The secret is kept as the bytes of its UTF-8 text. Each call is
// one synchronous keychain operation on the calling thread; nothing is
// retried, cached or logged, and nothing is ever unlocked or prompted for.
// Building one touches neither the keychain nor the session bus.
//   load: a locked item is "no_storage_access" (never an absent item);
//         several items under the names are "ambiguous".
//   store: leaves exactly one item, holding the new secret, also where
//         another program wrote one under the same names.
//   remove: succeeds only when no item is left afterwards.
class SystemVault final : public Vault {
 public:
  // "invalid" when the service or the account is empty.
  static std::expected<std::shared_ptr<SystemVault>, VaultError> open(std::string service, std::string account);

  std::expected<std::optional<std::string>, VaultError> load() override;
  std::expected<void, VaultError> store(const std::string& text) override;
  std::expected<void, VaultError> remove() override;

  const std::string& service() const { return service_; }
  const std::string& account() const { return account_; }

 private:
  SystemVault(std::string service, std::string account) : service_(std::move(service)), account_(std::move(account)) {}
  std::string service_;
  std::string account_;
};

}  // namespace tesk
