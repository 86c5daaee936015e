#include "core/src/turns.hpp"

#include <algorithm>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "base/src/log.hpp"

namespace tesk::turns {

namespace asio = boost::asio;

namespace {

// One step on the socket (feeding `message`, or flushing without one) within
// `limit`. Past the limit the socket is cut, which ends the step at once;
// the step then counts as timed out.
Async<std::optional<SendFailure>> step(std::shared_ptr<LiveSocket> socket, const Message* message, Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  auto fired = std::make_shared<bool>(false);
  asio::steady_timer timer(executor, limit);
  std::weak_ptr<LiveSocket> weak = socket;
  timer.async_wait([fired, weak](boost::system::error_code ec) {
    if (ec) return;
    *fired = true;
    if (auto cut = weak.lock()) cut->drop();
  });
  std::optional<SendFailure> out;
  try {
    if (message != nullptr) {
      auto feeding = socket->feed(*message);
      co_await std::move(feeding);
    } else {
      auto flushing = socket->flush();
      co_await std::move(flushing);
    }
  } catch (const boost::system::system_error& e) {
    out = SendFailure{false, e.code()};
  }
  timer.cancel();
  if (*fired) out = SendFailure{true, {}};
  co_return out;
}

}  // namespace

void note_send_wait(HeldTurns& held, Duration wait) {
  for (auto& [turn, h] : held) h.longest_send_wait = std::max(h.longest_send_wait, wait);
}

namespace {
std::uint64_t whole_ms(Duration d) {
  const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}
}  // namespace

Turns::Turns(LiveSession live_session, Timing timing_, std::optional<buffer::SessionBuffer> buffer)
    : live(std::move(live_session)),
      timing(std::move(timing_)),
      files(std::move(buffer), live.session_id, whole_ms(live.inactivity_ceiling), whole_ms(live.pass_wait),
            std::chrono::system_clock::now()) {
  next_turn = live.next_turn;
  highest_ended = next_turn == 0 ? 0 : next_turn - 1;
  next_turn_counter = std::make_shared<std::atomic<std::uint64_t>>(next_turn);
}

Async<std::optional<Instant>> Turns::transmit(Messages messages, Instant since) {
  std::optional<Instant> out;
  auto socket = link.socket;
  bool failed = socket == nullptr;
  for (std::size_t i = 0; !failed && i < messages.size(); ++i) {
    const Instant began = now();
    auto feeding = step(socket, &messages[i], timing.step);
    auto failure = co_await std::move(feeding);
    if (failure) {
      link.send_failed(*failure, began, timing);
      failed = true;
    }
  }
  if (!failed) {
    const Instant began = now();
    auto flushing = step(socket, nullptr, timing.step);
    auto failure = co_await std::move(flushing);
    if (failure) {
      link.send_failed(*failure, began, timing);
      failed = true;
    }
  }
  if (!failed) {
    const Instant t = now();
    if (!messages.empty()) note_send_wait(held, t - since);
    out = t;
  }
  co_return out;
}

Async<void> Turns::send_receipts(std::vector<WaitingReceipt> receipts, bool resend) {
  bool done = receipts.empty();
  if (!done) {
    Instant earliest = receipts.front().second;
    for (const auto& r : receipts) earliest = std::min(earliest, r.second);
    if (link.socket) {
      Messages copies;
      copies.reserve(receipts.size());
      for (const auto& r : receipts) copies.push_back(r.first);
      auto sending = transmit(std::move(copies), resend ? now() : earliest);
      auto flushed = co_await std::move(sending);
      if (flushed) {
        const Duration wait = *flushed - earliest;
        longest_receipt_wait = longest_receipt_wait ? std::max(*longest_receipt_wait, wait) : wait;
        done = true;
      }
    }
  }
  if (!done) {
    std::size_t dropped = 0;
    for (auto& r : receipts) {
      if (waiting_receipts.size() < waiting_receipts_cap) {
        waiting_receipts.push_back(std::move(r));
      } else {
        ++dropped;
      }
    }
    if (dropped > 0) {
      log::warn(target, "turns: " + std::to_string(dropped) + " display receipts dropped, with no connection");
    }
  }
}

Messages Turns::receipts(const std::vector<display::Receipt>& list) const {
  Messages out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(display_receipt(live, r, last_turn_number()));
  return out;
}

std::optional<std::string> Turns::on_frame(const Frame& frame) {
  switch (frame.kind) {
    case Frame::Kind::Text:
      return frame.data;
    case Frame::Kind::Binary:
      return std::nullopt;
    case Frame::Kind::Closed:
    case Frame::Kind::Ended:
    case Frame::Kind::Failed:
      log::warn(target, "turns: the live connection dropped");
      link.dropped_since(now(), timing);
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace tesk::turns
