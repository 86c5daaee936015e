#include "core/src/vault.hpp"

#include "core/src/text_scan.hpp"

#include <libsecret/secret.h>

#include <memory>
#include <vector>

namespace tesk {
namespace {

// Items are matched by their two attributes alone, whichever program wrote
// them under the same service and account.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "app.tesk.desktop.GenericPassword",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The short text of a keychain failure; frees the error.
VaultError text_of(GError* error) {
  VaultError text = "other";
  if (error == nullptr) return "platform_failure";
  if (error->domain == SECRET_ERROR) {
    switch (error->code) {
      case SECRET_ERROR_IS_LOCKED: text = "no_storage_access"; break;
      case SECRET_ERROR_NO_SUCH_OBJECT: text = "no_entry"; break;
      case SECRET_ERROR_PROTOCOL: text = "platform_failure"; break;
      case SECRET_ERROR_ALREADY_EXISTS: text = "ambiguous"; break;
      case SECRET_ERROR_INVALID_FILE_FORMAT: text = "bad_encoding"; break;
      default: text = "platform_failure"; break;
    }
  } else if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_ACCESS_DENIED:
      case G_DBUS_ERROR_AUTH_FAILED:
      case G_DBUS_ERROR_NO_SERVER:
      case G_DBUS_ERROR_DISCONNECTED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND: text = "no_storage_access"; break;
      case G_DBUS_ERROR_INVALID_ARGS: text = "invalid"; break;
      case G_DBUS_ERROR_LIMITS_EXCEEDED: text = "too_long"; break;
      default: text = "platform_failure"; break;
    }
  } else if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND:
      case G_IO_ERROR_PERMISSION_DENIED:
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_NOT_CONNECTED:
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_DBUS_ERROR: text = "no_storage_access"; break;
      case G_IO_ERROR_INVALID_ARGUMENT: text = "invalid"; break;
      case G_IO_ERROR_MESSAGE_TOO_LARGE: text = "too_long"; break;
      default: text = "platform_failure"; break;
    }
  }
  g_error_free(error);
  return text;
}

// Owns one GObject reference.
template <class T>
struct Unref {
  void operator()(T* object) const { g_object_unref(object); }
};
template <class T>
using Owned = std::unique_ptr<T, Unref<T>>;

std::string path_of(SecretItem* item) {
  const gchar* path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  return path != nullptr ? path : "";
}

// The process's connection to the Secret Service, with a session for secrets.
std::expected<Owned<SecretService>, VaultError> secret_service() {
  GError* error = nullptr;
  Owned<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
  if (error != nullptr) return std::unexpected(text_of(error));
  if (!service) return std::unexpected("no_storage_access");
  return service;
}

// Every item under (service, account) in every collection, locked ones
// included, as the Secret Service lists them now (nothing is unlocked, no
// prompt is shown and no secret is read).
std::expected<std::vector<Owned<SecretItem>>, VaultError> matching(SecretService* service, const std::string& name,
                                                                   const std::string& account) {
  GHashTable* attributes = secret_attributes_build(schema(), "service", name.c_str(), "account", account.c_str(), nullptr);
  GError* error = nullptr;
  GList* found = secret_service_search_sync(service, schema(), attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  std::vector<Owned<SecretItem>> items;
  for (GList* l = found; l != nullptr; l = l->next) items.emplace_back(SECRET_ITEM(l->data));
  g_list_free(found);
  if (error != nullptr) return std::unexpected(text_of(error));
  return items;
}

}  // namespace

std::expected<std::shared_ptr<SystemVault>, VaultError> SystemVault::open(std::string service, std::string account) {
  if (service.empty() || account.empty()) return std::unexpected("invalid");
  return std::shared_ptr<SystemVault>(new SystemVault(std::move(service), std::move(account)));
}

std::expected<std::optional<std::string>, VaultError> SystemVault::load() {
  auto service = secret_service();
  if (!service) return std::unexpected(service.error());
  auto found = matching(service->get(), service_, account_);
  if (!found) return std::unexpected(found.error());
  if (found->empty()) return std::optional<std::string>{};
  // Which of several items holds the credential cannot be told.
  if (found->size() > 1) return std::unexpected("ambiguous");
  SecretItem* item = found->front().get();
  // A locked item is there but cannot be read now; unlocking it is the
  // keyring's business (its own prompt or the person's log-in), never ours.
  if (secret_item_get_locked(item)) return std::unexpected("no_storage_access");
  GError* error = nullptr;
  if (!secret_item_load_secret_sync(item, nullptr, &error)) return std::unexpected(text_of(error));
  SecretValue* value = secret_item_get_secret(item);
  if (value == nullptr) return std::unexpected("no_storage_access");
  gsize size = 0;
  const gchar* bytes = secret_value_get(value, &size);
  std::optional<std::string> secret;
  if (bytes != nullptr && text_scan::is_utf8(std::string_view(bytes, size))) secret.emplace(bytes, size);
  if (bytes == nullptr && size == 0) secret.emplace();
  secret_value_unref(value);
  if (!secret) return std::unexpected("bad_encoding");
  return secret;
}

std::expected<void, VaultError> SystemVault::store(const std::string& text) {
  auto service = secret_service();
  if (!service) return std::unexpected(service.error());
  auto before = matching(service->get(), service_, account_);
  if (!before) return std::unexpected(before.error());
  // Nothing changes while any item under these names is locked: replacing
  // the others would otherwise leave two secrets behind.
  for (const auto& item : *before) {
    if (secret_item_get_locked(item.get())) return std::unexpected("no_storage_access");
  }

  GError* error = nullptr;
  Owned<SecretCollection> collection(secret_collection_for_alias_sync(service->get(), SECRET_COLLECTION_DEFAULT,
                                                                      SECRET_COLLECTION_NONE, nullptr, &error));
  if (error != nullptr) return std::unexpected(text_of(error));
  if (!collection) return std::unexpected("no_storage_access");  // no default collection, and none is made here

  GHashTable* attributes =
      secret_attributes_build(schema(), "service", service_.c_str(), "account", account_.c_str(), nullptr);
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  const std::string label = service_ + " (" + account_ + ")";
  Owned<SecretItem> made(secret_item_create_sync(collection.get(), schema(), attributes, label.c_str(), value,
                                                 SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
  secret_value_unref(value);
  g_hash_table_unref(attributes);
  if (error != nullptr) return std::unexpected(text_of(error));
  if (!made) return std::unexpected("platform_failure");

  // Items that another program wrote under the same names go, so that the
  // new secret is the only one; the new item is made first, so that a
  // failure here never loses the secret.
  const std::string made_path = path_of(made.get());
  std::optional<VaultError> failure;
  for (const auto& item : *before) {
    if (path_of(item.get()) == made_path) continue;
    if (!secret_item_delete_sync(item.get(), nullptr, &error)) {
      VaultError text = text_of(error);
      if (!failure) failure = std::move(text);
    }
  }
  if (failure) return std::unexpected(*failure);
  auto after = matching(service->get(), service_, account_);
  if (!after) return std::unexpected(after.error());
  if (after->size() != 1) return std::unexpected("ambiguous");
  return {};
}

std::expected<void, VaultError> SystemVault::remove() {
  auto service = secret_service();
  if (!service) return std::unexpected(service.error());
  auto before = matching(service->get(), service_, account_);
  if (!before) return std::unexpected(before.error());
  if (before->empty()) return {};  // nothing there counts as deleted
  std::optional<VaultError> failure;
  for (const auto& item : *before) {
    if (secret_item_get_locked(item.get())) {
      if (!failure) failure = "no_storage_access";
      continue;
    }
    GError* error = nullptr;
    if (!secret_item_delete_sync(item.get(), nullptr, &error)) {
      VaultError text = text_of(error);
      if (!failure) failure = std::move(text);
    }
  }
  // The delete succeeded only when no item is left: the next person must
  // not find the previous one's credential.
  auto after = matching(service->get(), service_, account_);
  if (!after) return std::unexpected(after.error());
  if (after->empty()) return {};
  return std::unexpected(failure.value_or("platform_failure"));
}

}  // namespace tesk
