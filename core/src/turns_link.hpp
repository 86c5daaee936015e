// The live link: the messages the client writes on it, its timings, and the
// connection itself (one WebSocket connection per session, its connection
// attempts and back-off). The turn task (turns.hpp) owns the link's state;
// the held turns' files (turn_files.hpp) write turn messages for their upload.
//
// Every log line here goes to the target "tesk_lib::turns".
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/src/runtime.hpp"
#include "core/src/buffer.hpp"
#include "core/src/contract.hpp"
#include "core/src/display.hpp"
#include "core/src/network.hpp"
#include "core/src/session.hpp"
#include "core/src/url.hpp"

namespace tesk {
class OrganizationController;
}

namespace tesk::turns {

using buffer::Channel;

inline constexpr std::string_view target = "tesk_lib::turns";

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using Duration = std::chrono::nanoseconds;
using session::LiveSession;

// The timings of the turn task and its link.
struct Timing {
  Duration connect = std::chrono::seconds(15);  // one connection attempt, all of it
  Duration step = std::chrono::seconds(10);     // one send step (a message, a flush)
  // Delay before the next attempt, indexed by min(failures so far, 3).
  std::array<Duration, 4> backoff{std::chrono::seconds(1), std::chrono::seconds(2), std::chrono::seconds(4),
                                  std::chrono::seconds(5)};
  Duration offline = std::chrono::seconds(10);              // down this long: offline
  Duration close_wait = std::chrono::seconds(2);            // confirmations after a finish
  Duration close_handshake = std::chrono::milliseconds(500);
  Duration upload_step = std::chrono::milliseconds(100);    // paced upload
  // The monotonic clock of every instant the task notes (empty: steady_clock).
  std::function<Instant()> clock;

  Instant now() const { return clock ? clock() : Clock::now(); }
};

// ---- client messages ----------------------------------------------------

// One message for the live link: a compact JSON text or an audio frame.
struct Message {
  bool binary = false;
  std::string text;
  std::vector<std::uint8_t> bytes;
  static Message of_text(std::string text) { return Message{false, std::move(text), {}}; }
  static Message frame(std::vector<std::uint8_t> bytes) { return Message{true, {}, std::move(bytes)}; }
  bool operator==(const Message&) const = default;
};
using Messages = std::vector<Message>;

// "turn_start": type, session_id, epoch, turn_number, channel, origin.
Message turn_start(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number, Channel channel,
                   contract::TurnOrigin origin);

// The record behind "turn_end", "turn_eager_end" and "turn_resumed".
struct TurnEnd {
  contract::ClientMessage type = contract::ClientMessage::TurnEnd;  // one of the three
  std::string session_id;
  std::uint32_t epoch = 0;
  std::uint64_t turn_number = 0;
};
// type, session_id, epoch, turn_number.
Message text(const TurnEnd& end);
Message turn_end(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number);
Message turn_eager_end(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number);
Message turn_resumed(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number);
// type, session_id, epoch, turn_number, reason.
Message turn_lost(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number,
                  contract::TurnLossReason reason);
// type, session_id, epoch, target_health, microphone_health (the session's epoch).
Message heartbeat(const LiveSession& session, contract::MicrophoneHealth microphone, contract::TargetHealth target);
// type, session_id.
Message keep_open(const LiveSession& session);
// type, session_id, card_id, receipt_kind, epoch, last_turn_number.
Message display_receipt(const LiveSession& session, const display::Receipt& receipt, std::uint64_t last_turn_number);

// ---- the live connection -------------------------------------------------

// The service URL with "http" turned into "ws" and "https" into "wss"; host,
// port, path and query unchanged. Nothing for any other scheme.
std::optional<url::Url> live_url(const url::Url& url);

// A frame read from the live socket.
struct Frame {
  enum class Kind { Text, Binary, Closed, Ended, Failed };
  Kind kind = Kind::Failed;
  std::string data;  // Text and Binary
};

// Why a send step failed.
struct SendFailure {
  bool timed_out = false;
  boost::system::error_code error;  // when not timed out
};
// "TimedOut", or the WebSocket error's variant: "ConnectionClosed",
// "AlreadyClosed", "Protocol", "Io".
std::string variant_name(const SendFailure& failure);

// One open WebSocket connection, over TCP or TLS. Its operations run on the
// executor of the coroutine that awaits them; one read may be under way while
// a send is.
class LiveSocket {
 public:
  virtual ~LiveSocket() = default;
  // Hands one message to the connection; throws boost::system::system_error.
  virtual Async<void> feed(const Message& message) = 0;
  // Writes out what was fed (each message is already written whole: nothing
  // waits here).
  virtual Async<void> flush() = 0;
  // The next frame: a text or binary message, the peer's close, the end of
  // the stream, or a failure (a message cut off, a protocol error).
  virtual Async<Frame> read() = 0;
  // The close handshake; its failure is ignored.
  virtual Async<void> close() = 0;
  // Cuts the connection at once, without a closing handshake; operations
  // under way end with an error.
  virtual void drop() = 0;
};

// The outcome of one connection attempt.
struct Connected {
  enum class Kind { Open, Retry, RefusedForGood };
  Kind kind = Kind::Retry;
  std::shared_ptr<LiveSocket> socket;  // Open
  unsigned status = 0;                 // Open: the upgrade's status (101)
  contract::SessionCloseReason reason = contract::SessionCloseReason::AccessRemoved;  // RefusedForGood

  static Connected retry() { return {}; }
  static Connected refused_for_good(contract::SessionCloseReason reason) {
    return {Kind::RefusedForGood, nullptr, 0, reason};
  }
};

// One connection attempt: the endpoint and a fresh token from the
// organization controller, then TCP, TLS (for "wss", against `trust`: the
// given anchors or the system's store, with the URL's host checked) and the
// WebSocket upgrade with "Authorization: Bearer <token>", all within
// `timing.connect`. Never fails: every failure is logged and becomes Retry,
// except a revoked sign-in and a 403 with "access_removed" or
// "sign_in_revoked", which refuse for good (the second after the sign-in was
// refused through the organization controller).
Async<Connected> connect(LiveSession session, OrganizationController organization, network::TrustAnchors trust,
                         Timing timing);

// The link's state, owned by `Turns`.
struct Link {
  std::shared_ptr<LiveSocket> socket;
  std::optional<Instant> next_attempt;
  std::optional<Instant> down_since;  // the start of the current outage
  std::uint64_t attempts = 0;         // failures since the last connection
  // Dropped with the link: the attempt under way, if any (the turn task's).
  std::function<void()> drop_pending;

  // Marks the link down from `t`: the socket is cut without a handshake, the
  // pending attempt dropped, down since set when unset, the next attempt due
  // after the back-off delay of the failures so far, one more failure.
  void dropped_since(Instant t, const Timing& timing);
  // A failed send step: a time-out counts the outage from the step's start
  // (`began`), an error from now.
  void send_failed(const SendFailure& failure, Instant began, const Timing& timing);
};

// A future that completes at `when`, never when given nothing.
Async<void> until(std::optional<Instant> when, const Timing& timing);

}  // namespace tesk::turns
