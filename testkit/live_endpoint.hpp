// A scripted live WebSocket endpoint on a ServiceKit (TLS with the kit's test
// CA), for every test of the live link.
//
//   tesk::testkit::ServiceKit kit;
//   tesk::testkit::LiveEndpoint live(kit, "/organizations/org-1/sessions/live");
//   live.then(LiveAnswer::refuse(403, R"({"reason":"suspended"})"));  // the first attempt
//   live.then(LiveAnswer::stall(5s));                                 // the second
//   // later attempts are accepted
//   live.reply([](const std::string& text) -> std::vector<std::string> { ... });
//   live.wait_for([](const LiveEndpoint::Seen& seen) { return seen.frames.size() >= 3; });
//   live.send_text(R"({"type":"turn_confirmed","turn_number":1})");  // on the open connection
//   live.close(4000);  live.drop();  live.drop_mid_frame();  live.hold_reads(true);
//
// Every upgrade request is recorded (`attempts`), every frame received with
// the number of its connection (1 for the first accepted one). The controls
// act on the latest accepted connection while it is open and do nothing
// otherwise. The endpoint must not outlive its kit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/service_kit.hpp"

namespace tesk::testkit {

// What one connection attempt meets.
struct LiveAnswer {
  enum class Kind { Accept, Refuse, Stall, Drop };
  Kind kind = Kind::Accept;
  unsigned status = 0;  // Refuse: the HTTP status instead of 101
  std::string body;     // Refuse: its body
  std::chrono::milliseconds stall_for{0};  // Stall: the upgrade goes unanswered this long, then the connection drops

  static LiveAnswer accept() { return {}; }
  static LiveAnswer refuse(unsigned status, std::string body = {}) {
    return {Kind::Refuse, status, std::move(body), {}};
  }
  static LiveAnswer stall(std::chrono::milliseconds how_long) { return {Kind::Stall, 0, {}, how_long}; }
  // The TCP connection is cut before any answer.
  static LiveAnswer drop() { return {Kind::Drop, 0, {}, {}}; }
};

// One frame the endpoint received.
struct LiveFrame {
  std::size_t connection = 0;  // 1 for the first accepted connection
  bool binary = false;
  std::string data;
};

class LiveEndpoint {
 public:
  // Answers for one text frame: the texts sent back on the same connection.
  using Script = std::function<std::vector<std::string>(const std::string& text)>;

  // What the endpoint has seen so far.
  struct Seen {
    std::vector<Request> attempts;        // upgrade requests, in order of arrival
    std::size_t opened = 0;               // accepted connections
    std::size_t ended = 0;                // accepted connections that are over
    std::vector<LiveFrame> frames;        // in order of arrival
    // Per accepted connection (index 0 = connection 1): the close code the
    // client sent, once it is over.
    std::vector<std::optional<std::uint16_t>> close_codes;
    // The text frames, optionally of one connection only (0: all).
    std::vector<std::string> texts(std::size_t connection = 0) const;
  };

  LiveEndpoint(ServiceKit& kit, std::string path);
  ~LiveEndpoint();
  LiveEndpoint(const LiveEndpoint&) = delete;
  LiveEndpoint& operator=(const LiveEndpoint&) = delete;

  // Queues the answer for the next attempt that has none yet; once the queue
  // is used up, attempts are accepted.
  void then(LiveAnswer answer);
  // The script for text frames (none: nothing is answered).
  void reply(Script script);

  Seen seen() const;
  // Waits (up to `limit`, a guard against a hang) until `done(seen)` holds.
  bool wait_for(const std::function<bool(const Seen&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_opened(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  bool wait_attempts(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

  // On the latest accepted connection, while it is open; false otherwise.
  bool send_text(std::string text);
  bool send_binary(std::string bytes);
  void close(std::uint16_t code, std::string reason = {});
  void drop();
  void drop_mid_frame();
  void hold_reads(bool hold);
  bool is_open() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tesk::testkit
