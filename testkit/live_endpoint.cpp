/*
 * Plays the server side of a WebSocket link: an upgrade takes the next queued answer, and an
 * accepted connection records what it receives until it ends. serve() writes the shared State
 * under its mutex and signals each change, while tests queue answers, copy the record or wait on
 * it. The controls fetch the current connection under the lock but act on it after the lock is
 * released.
 */
#include "testkit/live_endpoint.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace tesk::testkit {

std::vector<std::string> LiveEndpoint::Seen::texts(std::size_t connection) const {
  std::vector<std::string> out;
  for (const auto& frame : frames) {
    if (!frame.binary && (connection == 0 || frame.connection == connection)) out.push_back(frame.data);
  }
  return out;
}

struct LiveEndpoint::State {
  const ServiceKit* kit = nullptr;
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<LiveAnswer> answers;
  Script script;
  Seen seen;
  std::shared_ptr<WsSession::Duplex> current;  // the latest accepted connection while open
  std::size_t current_number = 0;

  void serve(WsSession& session) {
    LiveAnswer answer;
    {
      std::lock_guard lock(mutex);
      // The attempt is recorded before it is answered, so wait_attempts() also counts those that
      // are refused, stalled or dropped.
      seen.attempts.push_back(session.request());
      // With an empty queue the answer keeps its default kind, Accept.
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
      changed.notify_all();
    }
    switch (answer.kind) {
      case LiveAnswer::Kind::Refuse:
        session.reject(Response{.status = answer.status, .body = answer.body});
        return;
      case LiveAnswer::Kind::Stall:
        // The pause runs without the lock, so a stalled attempt holds up neither the test's calls
        // nor other connections.
        kit->pause(answer.stall_for);
        session.drop();
        return;
      case LiveAnswer::Kind::Drop:
        session.drop();
        return;
      case LiveAnswer::Kind::Accept:
        break;
    }
    if (!session.accept()) return;
    // Stays 0 until opened runs; the clean-up below uses that to tell whether a close code slot
    // exists.
    std::size_t number = 0;
    std::shared_ptr<WsSession::Duplex> mine;
    auto opened = [&](std::shared_ptr<WsSession::Duplex> duplex) {
      std::lock_guard lock(mutex);
      // The number and its slot are made under one lock, so connection 3 finds its close code at
      // index 2.
      number = ++seen.opened;
      seen.close_codes.emplace_back();
      current = duplex;
      current_number = number;
      mine = std::move(duplex);
      changed.notify_all();
    };
    auto received = [&](const WsMessage& message) {
      // The script is copied and then run without the lock, so it may itself call methods such as
      // seen(), which take the same mutex.
      Script answer_with;
      {
        std::lock_guard lock(mutex);
        seen.frames.push_back(LiveFrame{number, message.binary, message.data});
        answer_with = script;
        changed.notify_all();
      }
      if (!message.binary && answer_with) {
        // Replies go through mine, not current, which may already be a newer connection.
        for (auto& text : answer_with(message.data)) mine->send(WsMessage{false, std::move(text)});
      }
    };
    auto code = session.duplex(opened, received);
    std::lock_guard lock(mutex);
    ++seen.ended;
    if (number > 0) seen.close_codes[number - 1] = code;
    // Only the newest connection clears current: if 1 ends after 2 was opened, the controls must
    // still reach 2.
    if (current_number == number) current.reset();
    changed.notify_all();
  }

  std::shared_ptr<WsSession::Duplex> open_one() const {
    std::lock_guard lock(mutex);
    // The returned copy keeps the connection object alive even if serve() resets current
    // meanwhile.
    return current;
  }
};

LiveEndpoint::LiveEndpoint(ServiceKit& kit, std::string path) : state_(std::make_shared<State>()) {
  state_->kit = &kit;
  kit.websocket(std::move(path), [state = state_](WsSession& session) { state->serve(session); });
}

LiveEndpoint::~LiveEndpoint() = default;

void LiveEndpoint::then(LiveAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers.push_back(std::move(answer));
}

void LiveEndpoint::reply(Script script) {
  std::lock_guard lock(state_->mutex);
  state_->script = std::move(script);
}

LiveEndpoint::Seen LiveEndpoint::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

bool LiveEndpoint::wait_for(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // done runs with the mutex held, so it must look at its argument only; calling seen() in it
  // would lock the mutex twice.
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->seen); });
}

bool LiveEndpoint::wait_opened(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_for([count](const Seen& s) { return s.opened >= count; }, limit);
}

bool LiveEndpoint::wait_attempts(std::size_t count, std::chrono::milliseconds limit) const {
  return wait_for([count](const Seen& s) { return s.attempts.size() >= count; }, limit);
}

bool LiveEndpoint::send_text(std::string text) {
  auto duplex = state_->open_one();
  return duplex && duplex->send(WsMessage{false, std::move(text)});
}

bool LiveEndpoint::send_binary(std::string bytes) {
  auto duplex = state_->open_one();
  return duplex && duplex->send(WsMessage{true, std::move(bytes)});
}

void LiveEndpoint::close(std::uint16_t code, std::string reason) {
  if (auto duplex = state_->open_one()) duplex->close(code, std::move(reason));
}

void LiveEndpoint::drop() {
  if (auto duplex = state_->open_one()) duplex->drop();
}

void LiveEndpoint::drop_mid_frame() {
  if (auto duplex = state_->open_one()) duplex->drop_mid_frame();
}

void LiveEndpoint::hold_reads(bool hold) {
  if (auto duplex = state_->open_one()) duplex->hold_reads(hold);
}

bool LiveEndpoint::is_open() const { return state_->open_one() != nullptr; }

}  // namespace tesk::testkit
