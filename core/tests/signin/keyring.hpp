// Test control over the Secret Service that with_keyring.sh started: locking
// and unlocking the default collection through the service's own D-Bus
// interface (no prompt is ever shown), counting the items under a name pair,
// and writing an item as another program would.
#pragma once

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>
#include <string_view>

namespace tesk::keyring_test {

// The login keyring's password: the lone line feed that with_keyring.sh gave
// the daemon on its input.
inline constexpr std::string_view login_password = "\n";

inline GDBusConnection* session_bus() {
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  return bus;
}

// The answer of one call on the Secret Service's object, or nothing.
inline GVariant* call(const char* interface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(session_bus(), "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                 interface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 30000,
                                                 nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return answer;
}

inline std::string default_collection() {
  GVariant* answer = call("org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"));
  if (answer == nullptr) return {};
  const gchar* path = nullptr;
  g_variant_get(answer, "(&o)", &path);
  std::string out = path;
  g_variant_unref(answer);
  return out;
}

// Locks the default collection; true when the service locked it without a prompt.
inline bool lock_default_collection() {
  const std::string collection = default_collection();
  if (collection.empty()) return false;
  const gchar* paths[] = {collection.c_str()};
  GVariant* answer = call("org.freedesktop.Secret.Service", "Lock", g_variant_new("(@ao)", g_variant_new_objv(paths, 1)));
  if (answer == nullptr) return false;
  const gchar* prompt = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(answer, "(@ao&o)", &locked, &prompt);
  const bool done = g_variant_n_children(locked) == 1 && std::string_view(prompt) == "/";
  g_variant_unref(locked);
  g_variant_unref(answer);
  return done;
}

// Unlocks the default collection with its password, as the keyring's own
// log-in integration does (no prompt).
inline bool unlock_default_collection() {
  const std::string collection = default_collection();
  if (collection.empty()) return false;
  GVariant* opened = call("org.freedesktop.Secret.Service", "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (opened == nullptr) return false;
  GVariant* output = nullptr;
  const gchar* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new("(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                                   g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, login_password.data(),
                                                             login_password.size(), 1),
                                   "text/plain");
  GVariant* answer = call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
                          g_variant_new("(o@(oayays))", collection.c_str(), secret));
  const bool done = answer != nullptr;
  if (answer != nullptr) g_variant_unref(answer);
  g_variant_unref(output);
  g_variant_unref(opened);
  return done;
}

// How many items (locked ones too) the service lists under (service, account).
inline int items_under(const std::string& service, const std::string& account) {
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", service.c_str());
  g_variant_builder_add(&attributes, "{ss}", "account", account.c_str());
  GVariant* answer = call("org.freedesktop.Secret.Service", "SearchItems", g_variant_new("(a{ss})", &attributes));
  if (answer == nullptr) return -1;
  GVariant* unlocked = nullptr;
  GVariant* locked = nullptr;
  g_variant_get(answer, "(@ao@ao)", &unlocked, &locked);
  const int n = static_cast<int>(g_variant_n_children(unlocked) + g_variant_n_children(locked));
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(answer);
  return n;
}

// Writes raw bytes under (service, account) as another program would, with
// a schema of its own (so its item is a second one beside ours).
inline bool write_as_another_program(const std::string& service, const std::string& account, std::string_view bytes) {
  static const SecretSchema other = {
      "org.example.OtherProgram",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  gboolean ok = secret_password_store_binary_sync(&other, SECRET_COLLECTION_DEFAULT, "other", value, nullptr, &error,
                                                  "service", service.c_str(), "account", account.c_str(), nullptr);
  secret_value_unref(value);
  if (error != nullptr) g_error_free(error);
  return ok;
}

}  // namespace tesk::keyring_test
