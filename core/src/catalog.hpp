// The catalogue of recognised call applications: fetched from the service on
// demand (POST "catalog" with the connection declaration), checked, handed
// over. Nothing is cached: every load is a fresh request.
//
//   ServiceCatalog catalog(sign_in_port);
//   auto apps = co_await catalog.load();   // std::expected<std::vector<RecognizedApp>, CatalogError>
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/src/runtime.hpp"
#include "core/src/contract.hpp"
#include "core/src/rest.hpp"

namespace tesk {

struct CaptureIdentity {
  std::string process_name;
  friend bool operator==(const CaptureIdentity&, const CaptureIdentity&) = default;
};

struct RecognizedApp {
  std::string app_id;
  std::string name;
  CaptureIdentity capture_identity;
  contract::CaptureScope capture_scope = contract::CaptureScope::ProcessTree;
  bool browser_target = false;
  friend bool operator==(const RecognizedApp&, const RecognizedApp&) = default;
};

enum class CatalogError { OutsideWindow, Revoked, AccessRemoved, Unreachable, Malformed, Failed };
// The value's name ("OutsideWindow", ...).
std::string variant_name(CatalogError error);

using CatalogResult = std::expected<std::vector<RecognizedApp>, CatalogError>;

// The audio test's port to the catalogue.
class AppCatalog {
 public:
  virtual ~AppCatalog() = default;
  virtual Async<CatalogResult> load() const = 0;
};

namespace catalog {

// {"recognized_apps": [...]} read strictly, then checked; Malformed when it
// does not read or has any problem.
CatalogResult parse_recognized_apps(std::string_view text);
// The problem texts of a catalogue, in entry order; empty when sound.
std::vector<std::string> catalog_problems(const std::vector<RecognizedApp>& apps);
// The request itself.
Async<CatalogResult> load_recognized_apps(std::shared_ptr<rest::SignInPort> sign_in);

}  // namespace catalog

// The program's AppCatalog over the sign-in; cheap to copy.
class ServiceCatalog final : public AppCatalog {
 public:
  explicit ServiceCatalog(std::shared_ptr<rest::SignInPort> sign_in) : sign_in_(std::move(sign_in)) {}
  Async<CatalogResult> load() const override { return catalog::load_recognized_apps(sign_in_); }

 private:
  std::shared_ptr<rest::SignInPort> sign_in_;
};

}  // namespace tesk
