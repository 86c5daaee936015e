#include "core/src/vault.hpp"

#include <libsecret/secret.h>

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

bool is_utf8(const char* bytes, gsize size) {
  // g_utf8_validate refuses NUL inside the given length, which UTF-8 allows.
  for (gsize i = 0; i < size; ++i) {
    if (bytes[i] == '\0') {
      if (i > 0 && !g_utf8_validate(bytes, static_cast<gssize>(i), nullptr)) return false;
      return is_utf8(bytes + i + 1, size - i - 1);
    }
  }
  return size == 0 || g_utf8_validate(bytes, static_cast<gssize>(size), nullptr);
}

}  // namespace

std::expected<std::shared_ptr<SystemVault>, VaultError> SystemVault::open(std::string service, std::string account) {
  if (service.empty() || account.empty()) return std::unexpected("invalid");
  return std::shared_ptr<SystemVault>(new SystemVault(std::move(service), std::move(account)));
}

std::expected<std::optional<std::string>, VaultError> SystemVault::load() {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service_.c_str(),
                                                          "account", account_.c_str(), nullptr);
  if (error != nullptr) {
    if (value) secret_value_unref(value);
    return std::unexpected(text_of(error));
  }
  if (value == nullptr) return std::optional<std::string>{};
  gsize size = 0;
  const gchar* bytes = secret_value_get(value, &size);
  std::optional<std::string> secret;
  if (bytes != nullptr && is_utf8(bytes, size)) secret.emplace(bytes, size);
  if (bytes == nullptr && size == 0) secret.emplace();
  secret_value_unref(value);
  if (!secret) return std::unexpected("bad_encoding");
  return secret;
}

std::expected<void, VaultError> SystemVault::store(const std::string& text) {
  SecretValue* value = secret_value_new(text.data(), static_cast<gssize>(text.size()), "text/plain");
  const std::string label = service_ + " (" + account_ + ")";
  GError* error = nullptr;
  gboolean ok = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                                  &error, "service", service_.c_str(), "account", account_.c_str(),
                                                  nullptr);
  secret_value_unref(value);
  if (!ok || error != nullptr) return std::unexpected(text_of(error));
  return {};
}

std::expected<void, VaultError> SystemVault::remove() {
  GError* error = nullptr;
  // FALSE without an error: there was no item, which counts as deleted.
  (void)secret_password_clear_sync(schema(), nullptr, &error, "service", service_.c_str(), "account",
                                   account_.c_str(), nullptr);
  if (error != nullptr) return std::unexpected(text_of(error));
  return {};
}

}  // namespace tesk
