// The document routes of one organization on a ServiceKit, each answering a
// script of responses in turn (the last one repeats), with the answers the
// document service gives and the ways an upload can go wrong: cut off, slow,
// refused.
//
//   DocumentRoutes docs(kit, org_id);
//   docs.declarations({DocumentRoutes::declared(id, "indexing")});
//   docs.originals(id, {DocumentRoutes::slow(5s), DocumentRoutes::stored()});
//   ... docs.uploads(id) -> the PUT requests of the original bytes
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testkit/service_kit.hpp"

namespace tesk::testkit {

// A handler that answers the responses in turn; the last one repeats. An
// empty script answers 500. Every answer closes its connection.
class Script {
 public:
  explicit Script(std::vector<Response> responses);
  Handler handler() const;
  // How many requests it answered.
  std::size_t answered() const;

 private:
  struct State {
    std::mutex mutex;
    std::vector<Response> responses;
    std::size_t next = 0;
  };
  std::shared_ptr<State> state_;
};

class DocumentRoutes {
 public:
  DocumentRoutes(ServiceKit& kit, std::string organization_id);

  std::string base() const;  // "/organizations/<org>"

  // POST <base>/documents
  void declarations(std::vector<Response> script);
  // PUT <base>/documents/<id>/original
  void originals(const std::string& document_id, std::vector<Response> script);
  // PUT <base>/documents/<id>
  void replacement(const std::string& document_id, std::vector<Response> script);

  // The requests that reached a route, in order.
  std::vector<Request> declared_requests() const;
  std::vector<Request> uploads(const std::string& document_id) const;
  std::vector<Request> replacements(const std::string& document_id) const;

  // Answers of the service.
  static Response declared(const std::string& document_id, const std::string& indexing_state,
                           unsigned status = 201);
  static Response same_name(const std::string& document_id, bool manageable, bool own = true,
                            const std::string& uploaded_at = "2026-01-02T03:04:05Z");
  static Response stored() { return {.status = 204}; }
  static Response refused(unsigned status) { return {.status = status}; }
  // The connection closes once the request was read, without an answer.
  static Response cut_off() { return {.drop = true}; }
  // Answers `then` after the wait (longer than the client's time-out: slow).
  static Response slow(std::chrono::milliseconds wait, Response then = stored()) {
    then.delay = wait;
    return then;
  }

 private:
  std::vector<Request> matching(const std::string& method, const std::string& path) const;
  ServiceKit& kit_;
  std::string organization_id_;
};

}  // namespace tesk::testkit
