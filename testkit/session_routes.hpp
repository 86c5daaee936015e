// The session routes of one organization on a ServiceKit, scripted per test:
// the activation (POST .../sessions), the close (POST .../sessions/close) and
// a session's status (GET .../sessions/{id}), the open session (GET
// .../sessions/open) and the resume (POST .../sessions/{id}/resume).
//
//   tesk::testkit::SessionRoutes routes(kit, "org-1");
//   routes.activation({Response{.status = 503}, SessionRoutes::created(SessionRoutes::body("S...22"))});
//   ... start a session ...
//   routes.activations();   // the requests, in order
//   routes.closes();        // the close requests' bodies, parsed
//
// Answers are used one per request in order; once the list is used up the
// last answer repeats. Without a list the activation answers 201 with
// `body(default_session_id)`, the close 204, the open session 200 with
// `open_body()` (none open) and a resume 201 with `body(that session)`.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/service_kit.hpp"

namespace tesk::testkit {

class SessionRoutes {
 public:
  static constexpr const char* default_session_id = "SessAAAAAAAAAAAAAAAAA1";

  SessionRoutes(ServiceKit& kit, std::string organization_id);

  // A valid activation answer for the session id; tests edit it.
  static nlohmann::json body(const std::string& session_id = default_session_id);
  // 201 with the JSON text.
  static Response created(const nlohmann::json& body);
  static Response created_text(std::string text);
  // The open-session answer: every key null unless given.
  static nlohmann::json open_body(const std::optional<std::string>& session_id = std::nullopt,
                                  const std::optional<std::string>& column_template = std::nullopt);
  // 200 with the JSON text.
  static Response ok(const nlohmann::json& body);

  void activation(std::vector<Response> answers);
  void close(std::vector<Response> answers);
  void status(const std::string& session_id, std::vector<Response> answers);
  void open(std::vector<Response> answers);
  void open(Handler handler);
  void resume(const std::string& session_id, std::vector<Response> answers);

  // The requests each route received, in order.
  std::vector<Request> activations() const;
  std::vector<Request> close_requests() const;
  std::vector<Request> open_requests() const;
  std::vector<Request> resume_requests(const std::string& session_id) const;
  // The close bodies, parsed (a body that does not parse is a discarded value).
  std::vector<nlohmann::json> closes() const;
  // Waits for the n-th close (a guard against a hang).
  bool wait_closes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  const std::string& sessions_path() const { return sessions_path_; }

  struct Script {
    std::mutex mutex;
    std::vector<Response> answers;
    std::size_t used = 0;
    Response next(const Response& fallback);
  };

 private:
  ServiceKit* kit_;
  std::string organization_id_;
  std::string sessions_path_;
  std::shared_ptr<Script> activation_, close_, open_;
};

}  // namespace tesk::testkit
