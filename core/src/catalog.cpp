#include "core/src/catalog.hpp"

#include "base/src/json.hpp"
#include "core/src/connect.hpp"

namespace tesk {

std::string variant_name(CatalogError error) {
  switch (error) {
    case CatalogError::OutsideWindow: return "OutsideWindow";
    case CatalogError::Revoked: return "Revoked";
    case CatalogError::AccessRemoved: return "AccessRemoved";
    case CatalogError::Unreachable: return "Unreachable";
    case CatalogError::Malformed: return "Malformed";
    case CatalogError::Failed: return "Failed";
  }
  return "Failed";
}

namespace catalog {

namespace {

using Json = nlohmann::json;

using tesk::json::member;

std::optional<RecognizedApp> read_app(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  const Json* app_id = member(j, "app_id");
  const Json* name = member(j, "name");
  const Json* identity = member(j, "capture_identity");
  const Json* scope = member(j, "capture_scope");
  const Json* browser = member(j, "browser_target");
  if (!app_id || !app_id->is_string() || !name || !name->is_string() || !identity || !identity->is_object() ||
      !scope || !browser || !browser->is_boolean()) {
    return std::nullopt;
  }
  const Json* process = member(*identity, "process_name");
  if (!process || !process->is_string()) return std::nullopt;
  auto capture_scope = contract::read<contract::CaptureScope>(*scope);
  if (!capture_scope) return std::nullopt;
  return RecognizedApp{app_id->get<std::string>(), name->get<std::string>(), {process->get<std::string>()},
                       *capture_scope, browser->get<bool>()};
}

bool is_app_id(std::string_view id) {
  if (id.empty() || !(id[0] >= 'a' && id[0] <= 'z')) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> catalog_problems(const std::vector<RecognizedApp>& apps) {
  std::vector<std::string> problems;
  for (std::size_t i = 0; i < apps.size(); ++i) {
    const std::string label = "entry " + std::to_string(i);
    const RecognizedApp& app = apps[i];
    if (!is_app_id(app.app_id)) problems.push_back(label + ": app_id must match [a-z][a-z0-9_]*");
    for (std::size_t k = 0; k < i; ++k) {
      if (apps[k].app_id == app.app_id) {
        problems.push_back(label + ": app_id is repeated");
        break;
      }
    }
    if (app.name.empty()) problems.push_back(label + ": name is empty");
    if (app.capture_identity.process_name.empty()) problems.push_back(label + ": process_name is empty");
  }
  return problems;
}

CatalogResult parse_recognized_apps(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed || !parsed->is_object()) return std::unexpected(CatalogError::Malformed);
  const Json* list = member(*parsed, "recognized_apps");
  if (!list || !list->is_array()) return std::unexpected(CatalogError::Malformed);
  std::vector<RecognizedApp> apps;
  apps.reserve(list->size());
  for (const Json& item : *list) {
    auto app = read_app(item);
    if (!app) return std::unexpected(CatalogError::Malformed);
    apps.push_back(std::move(*app));
  }
  if (!catalog_problems(apps).empty()) return std::unexpected(CatalogError::Malformed);
  return apps;
}

Async<CatalogResult> load_recognized_apps(std::shared_ptr<rest::SignInPort> sign_in) {
  auto token = co_await sign_in->fresh_id_token();
  if (!token) {
    switch (token.error()) {
      case rest::TokenFailure::Revoked: co_return std::unexpected(CatalogError::Revoked);
      case rest::TokenFailure::Unreachable: co_return std::unexpected(CatalogError::Unreachable);
      default: co_return std::unexpected(CatalogError::Failed);
    }
  }
  auto origin = co_await sign_in->service_origin();
  if (!origin) {
    co_return std::unexpected(origin.error() == rest::SettingsFailure::Unreachable ? CatalogError::Unreachable
                                                                                   : CatalogError::Failed);
  }
  const std::vector<std::string> route{std::string("catalog")};
  auto address = url::with_path_segments(std::move(*origin), route);
  if (!address) co_return std::unexpected(CatalogError::Failed);

  network::HttpRequest request;
  request.method = "POST";
  request.url = address->href();
  request.headers.emplace_back("authorization", "Bearer " + *token);
  request.headers.emplace_back("content-type", "application/json");
  request.body = connect::ConnectDeclaration{}.body();
  const network::HttpClient http = sign_in->http();
  auto sending = http.send(std::move(request));
  auto answer = co_await std::move(sending);
  if (!answer) co_return std::unexpected(CatalogError::Unreachable);
  const unsigned status = answer->status;
  if (status >= 500 && status <= 599) co_return std::unexpected(CatalogError::Unreachable);
  if (answer->broke_off) co_return std::unexpected(CatalogError::Unreachable);

  if (status == 200) {
    // The strict reader refuses text that is not UTF-8.
    co_return parse_recognized_apps(answer->body);
  }
  if (status == 403) {
    auto reason = rest::read_refusal_body(answer->body);
    if (!reason) co_return std::unexpected(CatalogError::Failed);
    switch (*reason) {
      case contract::RefusalReason::ContractVersionOutsideWindow: co_return std::unexpected(CatalogError::OutsideWindow);
      case contract::RefusalReason::AccessRemoved: co_return std::unexpected(CatalogError::AccessRemoved);
      case contract::RefusalReason::SignInRevoked:
        co_await sign_in->refuse(contract::RefusalReason::SignInRevoked);
        co_return std::unexpected(CatalogError::Revoked);
      default: co_return std::unexpected(CatalogError::Failed);
    }
  }
  co_return std::unexpected(CatalogError::Failed);
}

}  // namespace catalog
}  // namespace tesk
