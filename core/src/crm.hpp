// CRM search and CRM context: the person links a session to a customer record
// of the organization's CRM. The service searches the CRM for a term and can
// load a record's context ahead of the session; the chosen record travels
// with the session start.
//
//   auto found = co_await crm::search_customers(organization, "Acme");   // CrmSearch
//   co_await crm::load_context(organization, record);                   // logs only
//
// Every log line here is a warning under the target "tesk_lib::crm".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "core/src/contract.hpp"

namespace tesk {
class OrganizationController;
}

namespace tesk::crm {

inline constexpr std::string_view log_target = "tesk_lib::crm";

// A record reference as the web content sends it: {"crmSystem", "externalId"}.
struct CrmRecord {
  contract::CrmSystem crm_system = contract::CrmSystem::Hubspot;
  std::string external_id;
  friend bool operator==(const CrmRecord&, const CrmRecord&) = default;
  // The same reference as the service receives it: {"crm_system", "external_id"}.
  nlohmann::json wire() const;
};

// Exactly the keys "crmSystem" and "externalId" (no other, none repeated), a
// known CRM system and a text id; the reader's message otherwise. The id's
// form is checked by whoever uses the record.
std::expected<CrmRecord, std::string> read_crm_record(const nlohmann::json& value);

// 1 to 128 bytes, each from 0x21 to 0x7E (printable ASCII without the space).
bool is_external_id(std::string_view id);

// One search hit.
struct CrmFoundRecord {
  contract::CrmSystem crm_system = contract::CrmSystem::Hubspot;
  std::string external_id;
  std::string name;  // as received, not trimmed
  friend bool operator==(const CrmFoundRecord&, const CrmFoundRecord&) = default;
  // {"crmSystem", "externalId", "name"}.
  nlohmann::ordered_json to_json() const;
};

// The answer of `search_crm_customer`.
struct CrmSearch {
  bool answered = false;  // false: unavailable
  contract::CrmSearchResult result = contract::CrmSearchResult::NoRecords;
  std::vector<CrmFoundRecord> records;
  static CrmSearch unavailable() { return {}; }
  friend bool operator==(const CrmSearch&, const CrmSearch&) = default;
  // {"state":"answered","result":...,"records":[...]} or {"state":"unavailable"}.
  nlohmann::ordered_json to_json() const;
};

// The number of Unicode scalar values of a UTF-8 text.
std::size_t scalar_count(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

// The service's search answer {"result", "records"}: the records and the
// result, or the first field that failed ("body", "result", "records",
// "records.crm_system", "records.external_id", "records.name").
struct SearchBody {
  contract::CrmSearchResult result = contract::CrmSearchResult::NoRecords;
  std::vector<CrmFoundRecord> records;
};
std::expected<SearchBody, std::string> read_body(std::string_view bytes);
std::expected<CrmFoundRecord, std::string> read_record(const nlohmann::json& value);

// The search for the chosen organization: unavailable without one, for a
// trimmed term outside 1 to 200 characters (nothing is sent), for any failure
// of the request or its answer, and when the chosen organization changed
// while the search ran.
Async<CrmSearch> search_customers(OrganizationController organization, std::string term);

// Asks the service to load the record's context; nothing is sent without a
// chosen organization or for an id outside its form. Only the log tells the
// outcome.
Async<void> load_context(OrganizationController organization, CrmRecord record);

}  // namespace tesk::crm
