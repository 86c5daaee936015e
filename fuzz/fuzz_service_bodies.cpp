// The answers of the services: "config.json", the catalogue, the REST and
// identity-provider bodies, the organization area and an identity token's
// e-mail. The first byte picks the reader; none may fail other than by
// refusing.
#include "core/src/catalog.hpp"
#include "core/src/credential.hpp"
#include "core/src/environment.hpp"
#include "core/src/organization.hpp"
#include "core/src/rest.hpp"
#include "core/src/service.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk;
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 11) {
    case 0: (void)environment::read_page_config(text); break;
    case 1: {
      auto apps = catalog::parse_recognized_apps(text);
      if (apps) fuzz::check(catalog::catalog_problems(*apps).empty(), "an accepted catalogue has no problem");
      break;
    }
    case 2: (void)rest::read_refusal_body(text); break;
    case 3: (void)rest::detail_strict_parse(text); break;
    case 4: (void)service::read_token_body(text); break;
    case 5: (void)service::read_refusal_body(text); break;
    case 6: (void)organization::read_list_body(text); break;
    case 7: (void)organization::read_membership_body(text); break;
    case 8: (void)organization::read_integrations_body(text); break;
    case 9: (void)read_organization_area(text); break;
    case 10: (void)credential::email_of(text); break;
  }
  return 0;
}
