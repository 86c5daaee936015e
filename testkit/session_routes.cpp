/*
 * Scripts a ServiceKit's session routes by giving each route a Script, a locked list of answers
 * with a position. Handlers take their next answer from the Script, while the setters swap the
 * list and rewind the position, so a test can change the script as requests arrive. Received
 * requests are not stored here: the query methods filter the kit's own request log by method and
 * path. The kit is held by pointer and must outlive this object's use of it.
 */
#include "testkit/session_routes.hpp"

#include <thread>

namespace tesk::testkit {

// With two answers, successive requests get index 0, 1, 1 and so on, because the position is
// capped at the last entry. An empty list gives the fallback and leaves the position alone. The
// answer is returned by value, so a later swap of the list cannot affect it.
Response SessionRoutes::Script::next(const Response& fallback) {
  std::lock_guard lock(mutex);
  if (answers.empty()) return fallback;
  const std::size_t at = std::min(used, answers.size() - 1);
  ++used;
  return answers[at];
}

// sessions_path_ is built from the member organization_id_, because the parameter has been moved
// from by then; this relies on organization_id_ being declared first.
SessionRoutes::SessionRoutes(ServiceKit& kit, std::string organization_id)
    : kit_(&kit),
      organization_id_(std::move(organization_id)),
      sessions_path_("/organizations/" + organization_id_ + "/sessions"),
      activation_(std::make_shared<Script>()),
      close_(std::make_shared<Script>()),
      open_(std::make_shared<Script>()) {
  // The handlers own their Script through a shared pointer and do not capture this, so they do not
  // depend on the SessionRoutes object staying alive.
  kit.route("POST", sessions_path_, [script = activation_](const Request&) {
    return script->next(created(body()));
  });
  kit.route("POST", sessions_path_ + "/close", [script = close_](const Request&) {
    return script->next(Response{.status = 204});
  });
  kit.route("GET", sessions_path_ + "/open", [script = open_](const Request&) { return script->next(ok(open_body())); });
}

nlohmann::json SessionRoutes::open_body(const std::optional<std::string>& session_id,
                                        const std::optional<std::string>& column_template) {
  nlohmann::json out{{"session_id", nullptr}, {"column_template", nullptr}, {"folder", nullptr},
                     {"meeting_context", nullptr}};
  if (session_id) out["session_id"] = *session_id;
  if (column_template) out["column_template"] = *column_template;
  return out;
}

Response SessionRoutes::ok(const nlohmann::json& body) {
  return Response{.status = 200, .headers = {{"content-type", "application/json"}}, .body = body.dump()};
}

// List and position change under one lock, so a request sees the old script or the new one, never
// a mix. An empty list brings back the default answer.
void SessionRoutes::open(std::vector<Response> answers) {
  std::lock_guard lock(open_->mutex);
  open_->answers = std::move(answers);
  open_->used = 0;
}

// This handler does not consult open_, so lists given to the other overload have no bearing on
// what it answers.
void SessionRoutes::open(Handler handler) { kit_->route("GET", sessions_path_ + "/open", std::move(handler)); }

// The route for a session id is registered only by this call, and each call makes a Script of its
// own. It is filled before the handler can reach it, so no lock is needed.
void SessionRoutes::resume(const std::string& session_id, std::vector<Response> answers) {
  auto script = std::make_shared<Script>();
  script->answers = std::move(answers);
  kit_->route("POST", sessions_path_ + "/" + session_id + "/resume",
              [script, session_id](const Request&) { return script->next(created(body(session_id))); });
}

nlohmann::json SessionRoutes::body(const std::string& session_id) {
  return nlohmann::json{{"session_id", session_id},
                        {"epoch", 1},
                        {"next_turn_number", 1},
                        {"session_time_ms", 0},
                        {"heartbeat_interval_ms", 5000},
                        {"inactivity_ceiling_ms", 600000},
                        {"pass_wait_ms", 30000},
                        {"capture_health_threshold_ms", 10000},
                        {"column_template", "sales"}};
}

Response SessionRoutes::created(const nlohmann::json& body) { return created_text(body.dump()); }

// The text is sent unchecked, which lets a test answer 201 with a body that is not valid JSON.
Response SessionRoutes::created_text(std::string text) {
  return Response{.status = 201, .headers = {{"content-type", "application/json"}}, .body = std::move(text)};
}

// Rewinds to the first answer, however many requests were served before.
void SessionRoutes::activation(std::vector<Response> answers) {
  std::lock_guard lock(activation_->mutex);
  activation_->answers = std::move(answers);
  activation_->used = 0;
}

void SessionRoutes::close(std::vector<Response> answers) {
  std::lock_guard lock(close_->mutex);
  close_->answers = std::move(answers);
  close_->used = 0;
}

void SessionRoutes::status(const std::string& session_id, std::vector<Response> answers) {
  auto script = std::make_shared<Script>();
  script->answers = std::move(answers);
  // The 404 is given only when the list is empty; otherwise the last answer repeats.
  kit_->route("GET", sessions_path_ + "/" + session_id,
              [script](const Request&) { return script->next(Response{.status = 404}); });
}

namespace {
// Compares the whole path, so asking for the activation path does not pick up the closes or
// resumes below it.
std::vector<Request> of_path(const ServiceKit& kit, const std::string& method, const std::string& path) {
  std::vector<Request> out;
  for (auto& r : kit.requests()) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}
}  // namespace

std::vector<Request> SessionRoutes::activations() const { return of_path(*kit_, "POST", sessions_path_); }
std::vector<Request> SessionRoutes::close_requests() const {
  return of_path(*kit_, "POST", sessions_path_ + "/close");
}

std::vector<Request> SessionRoutes::open_requests() const { return of_path(*kit_, "GET", sessions_path_ + "/open"); }
std::vector<Request> SessionRoutes::resume_requests(const std::string& session_id) const {
  return of_path(*kit_, "POST", sessions_path_ + "/" + session_id + "/resume");
}

// Keeps one entry per close request, even for a malformed body, so indexes match those of
// close_requests().
std::vector<nlohmann::json> SessionRoutes::closes() const {
  std::vector<nlohmann::json> out;
  for (auto& r : close_requests()) out.push_back(nlohmann::json::parse(r.body, nullptr, false));
  return out;
}

// Polls the kit's log every 5 ms. The count is tested before the deadline, so closes that are
// already there succeed even with a zero limit, and a count of 0 returns true at once.
bool SessionRoutes::wait_closes(std::size_t count, std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (close_requests().size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tesk::testkit
