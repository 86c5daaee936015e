/*
 * Plays scripted HTTP answers on one organization's document routes and picks the requests that
 * reached them out of the kit's record. Each registration builds a temporary Script and keeps only
 * its handler, which shares the script's state, so the position advances with the requests. The
 * read-back methods build their paths just as the registering ones do, and the two must change
 * together.
 */
#include "testkit/document_routes.hpp"

namespace tesk::testkit {

Script::Script(std::vector<Response> responses) : state_(std::make_shared<State>()) {
  state_->responses = std::move(responses);
}

Handler Script::handler() const {
  // The handler holds the state by shared_ptr, so it keeps working once the Script that made it is
  // gone.
  return [state = state_](const Request&) {
    std::lock_guard lock(state->mutex);
    // This check has to come first: with no responses, size() - 1 below would wrap around to a
    // huge index.
    if (state->responses.empty()) return Response{.status = 500};
    // With two responses, next runs 0, 1, 2, 3 and the index 0, 1, 1, 1.
    const std::size_t i = std::min(state->next, state->responses.size() - 1);
    ++state->next;
    // Each answer closes its connection, so the next request opens a fresh
    // one: an HTTP client may resend by itself a request whose reused
    // connection died without an answer, which would hide a cut-off upload.
    Response r = state->responses[i];
    r.close = true;
    return r;
  };
}

std::size_t Script::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->next;
}

DocumentRoutes::DocumentRoutes(ServiceKit& kit, std::string organization_id)
    : kit_(kit), organization_id_(std::move(organization_id)) {}

std::string DocumentRoutes::base() const { return "/organizations/" + organization_id_; }

void DocumentRoutes::declarations(std::vector<Response> script) {
  kit_.route("POST", base() + "/documents", Script(std::move(script)).handler());
}

void DocumentRoutes::originals(const std::string& document_id, std::vector<Response> script) {
  kit_.route("PUT", base() + "/documents/" + document_id + "/original", Script(std::move(script)).handler());
}

void DocumentRoutes::replacement(const std::string& document_id, std::vector<Response> script) {
  kit_.route("PUT", base() + "/documents/" + document_id, Script(std::move(script)).handler());
}

std::vector<Request> DocumentRoutes::matching(const std::string& method, const std::string& path) const {
  std::vector<Request> out;
  for (auto& r : kit_.requests()) {
    // The path must match in full, so the replacements of a document never include the uploads to
    // its "/original" path.
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

std::vector<Request> DocumentRoutes::declared_requests() const { return matching("POST", base() + "/documents"); }
std::vector<Request> DocumentRoutes::uploads(const std::string& document_id) const {
  return matching("PUT", base() + "/documents/" + document_id + "/original");
}
std::vector<Request> DocumentRoutes::replacements(const std::string& document_id) const {
  return matching("PUT", base() + "/documents/" + document_id);
}

Response DocumentRoutes::declared(const std::string& document_id, const std::string& indexing_state,
                                  unsigned status) {
  // The values go into the JSON unescaped, so they must hold no quotes or backslashes.
  return {.status = status,
          .headers = {{"content-type", "application/json"}},
          .body = R"({"document_id":")" + document_id + R"(","indexing_state":")" + indexing_state + R"("})"};
}

Response DocumentRoutes::same_name(const std::string& document_id, bool manageable, bool own,
                                   const std::string& uploaded_at) {
  return {.status = 409,
          .headers = {{"content-type", "application/json"}},
          .body = R"({"document_id":")" + document_id + R"(","uploaded_at":")" + uploaded_at +
                  R"(","uploaded_by":{"name":"Ana","own":)" + (own ? "true" : "false") + R"(},"manageable":)" +
                  (manageable ? "true" : "false") + "}"};
}

}  // namespace tesk::testkit
