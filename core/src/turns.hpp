// The turn pipeline's live end: `Turns`, the state the session's turn task
// owns, and the service's messages it reads. The link it drives (the client's
// messages, the connection, its back-off and timings) is in turns_link.hpp.
//
//   auto url = turns::live_url(endpoint.address);             // https -> wss
//   auto outcome = co_await turns::connect(live, organization, trust);
//   turns::Turns state(live);
//   state.link.socket = outcome.socket;
//   auto flushed = co_await state.transmit({turns::keep_open(live)}, state.now());
//
// Every log line here goes to the target "tesk_lib::turns". Timings (the 15 s
// connection bound, the 10 s send step, the back-off 1, 2, 4, 5 s ...) come
// from `Timing`, whose defaults are the program's; tests scale them.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <atomic>
#include <unordered_set>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

#include "base/src/runtime.hpp"
#include "capture/src/channel.hpp"
#include "capture/src/events.hpp"
#include "core/src/buffer.hpp"
#include "core/src/buffer_sweep.hpp"
#include "core/src/health.hpp"
#include "turn/src/segmenter.hpp"
#include "core/src/contract.hpp"
#include "core/src/display.hpp"
#include "core/src/network.hpp"
#include "core/src/session.hpp"
#include "core/src/turn_files.hpp"
#include "core/src/turns_link.hpp"
#include "core/src/url.hpp"
#include "core/src/wire_audio.hpp"

namespace tesk::turns {

// The most display receipts that wait for a connection.
inline constexpr std::size_t waiting_receipts_cap = 1024;

// ---- held turns ----------------------------------------------------------

// `Held`, `Audio`, `MemoryAudio` and `FileAudio` are in turn_files.hpp.

// For every held turn: longest send wait = max(its own, wait).
void note_send_wait(HeldTurns& held, Duration wait);

// A display receipt message and the instant it was handed over.
using WaitingReceipt = std::pair<Message, Instant>;

// ---- the service's messages -----------------------------------------------

// Where a card's suggestion comes from.
struct Provenance {
  contract::SourceType source_type = contract::SourceType::Document;
  std::string label;               // not blank
  std::optional<std::string> age;  // a "document"'s, not blank; absent for "crm"
  friend bool operator==(const Provenance&, const Provenance&) = default;
  // {"sourceType","label","age"} as the session window reads it.
  nlohmann::ordered_json to_json() const;
};

// A card's fields without its origin turns (what the summary's cards share).
struct CardBody {
  std::string card_id;  // 22 characters of [A-Za-z0-9_-]
  contract::Column column = contract::Column::Question;
  contract::SuggestionState suggestion_state = contract::SuggestionState::Unsourced;
  std::optional<std::string> suggestion;  // present, not blank, unless "unavailable"
  std::optional<Provenance> provenance;   // present exactly when "sourced"
  friend bool operator==(const CardBody&, const CardBody&) = default;
};

// A card of the live link, handed to the card sink.
struct Card {
  std::string card_id;
  contract::Column column = contract::Column::Question;
  contract::SuggestionState suggestion_state = contract::SuggestionState::Unsourced;
  std::optional<std::string> suggestion;
  std::optional<Provenance> provenance;
  std::vector<std::uint64_t> origin_turns;  // not empty, in the service's order
  friend bool operator==(const Card&, const Card&) = default;
};

// The notices of the live link, handed to the notice sink.
struct Notices {
  std::vector<contract::NoticeKind> notices;  // each at most once, in order of first appearance
  std::optional<std::uint64_t> ready_documents;
  std::optional<contract::CrmContextState> crm_context_state;
  std::optional<std::string> customer_name;
  bool unknown_notice = false;  // the message held something this build does not read
  friend bool operator==(const Notices&, const Notices&) = default;
  // {"notices","readyDocuments","crmContextState","customerName","unknownNotice"}.
  nlohmann::ordered_json to_json() const;
};

// True for an empty text or one of Unicode white space (and U+FEFF) only.
bool is_blank(std::string_view text);
// The card's body from a JSON object, or the name of the first failing field
// ("card_id", "column", "suggestion_state", "suggestion", "provenance",
// "provenance.source_type", "provenance.label", "provenance.age").
std::expected<CardBody, std::string> read_card_body(const nlohmann::json& object);
std::expected<Provenance, std::string> read_provenance(const nlohmann::json& object);
// A field name as the log may show it: 1 to 64 bytes of a-z, 0-9 and "_";
// anything else is "(not a field name)".
std::string shown_field(std::string_view field);

// ---- the task's state ----------------------------------------------------

// The hold limits: samples kept in memory (120 s) and in files (20 minutes).
inline constexpr std::uint64_t memory_hold_limit = 1'920'000;
inline constexpr std::uint64_t file_hold_limit = 19'200'000;

// Callbacks of the turn task, callable from any thread.
using CardSink = std::function<void(const Card&)>;
using NoticeSink = std::function<void(const Notices&)>;
using ConnectionSink = std::function<void(bool offline)>;
using HealthSink = std::function<void(const health::HealthStates&)>;
using InterruptionSink = std::function<void(session::Interruption)>;

class Turns {
 public:
  // `buffer`: the session's folder, when the program has a buffer.
  explicit Turns(LiveSession live, Timing timing = {}, std::optional<buffer::SessionBuffer> buffer = {});

  Instant now() const { return timing.now(); }

  // Sends the messages in order (each fed under the step bound), then
  // flushes; since is the instant from which the batch's send wait counts.
  // The flush instant, or nothing when no socket is open (the messages are
  // dropped) or a step failed (the link is then down).
  Async<std::optional<Instant>> transmit(Messages messages, Instant since);
  // Sends display receipts, or keeps them for the next connection (at most
  // 1024 wait; the rest are dropped with a warning). `resend`: the waiting
  // ones, sent again after a connection opened.
  Async<void> send_receipts(std::vector<WaitingReceipt> receipts, bool resend);
  // One "display_receipt" per receipt, with the current last turn number.
  Messages receipts(const std::vector<display::Receipt>& receipts) const;
  // A frame read from the socket: a text comes back for the service-message
  // reader; the end of the connection (a close, the end of the stream, a
  // read error) marks the link down with a warning; other frames are ignored.
  std::optional<std::string> on_frame(const Frame& frame);

  // The largest turn whose "turn_end" went out (before that: the session's
  // first turn number minus one, 0 when that is 0).
  std::uint64_t last_turn_number() const { return highest_ended; }

  // ---- held turns ----
  // One capture event: a block feeds the health judge and the channel's
  // segmenter; the end of the target or a failed channel interrupts the
  // session (once) and ends both channels' turns.
  Messages capture(capture::CaptureEvent event);
  // One channel's segment events, then the hold limits.
  Messages segments(Channel channel, std::vector<turn::Segment> list);
  Messages more_packets(std::uint64_t turn, std::vector<wire_audio::Packet> packets);
  Messages flush(std::uint64_t turn, bool ending);
  // Every held turn, announced again after a reconnect, in turn order.
  Messages everything_held();
  Messages enforce_hold(const std::vector<std::uint64_t>& turns);
  // Gives up a held turn ("turn_lost"); nothing for a turn not held or lost.
  std::optional<Message> declare(std::uint64_t turn, contract::TurnLossReason reason);
  // Removes a confirmed turn (and its file).
  std::optional<Held> release(std::uint64_t turn);
  // The service refused the link for good: both channels end, silently.
  void refused(contract::SessionCloseReason reason);

  // ---- turns on disk (the parts the held turns use) ----
  // Creates the turn's file; false (the turn stays in memory) without a
  // buffer or when the write fails.
  bool write_new(std::uint64_t turn, Channel channel, const std::vector<wire_audio::Packet>& packets);
  void remove_file(std::uint64_t turn, Channel channel);
  void forget_folder_when_empty();
  // The held turns that are not lost and live in files, ascending.
  std::vector<std::uint64_t> on_disk() const;

  // One good reading of the application's output: the health evidence, then
  // the judgement (ignored once the capture is over or before health began).
  void judge_output(bool active);

  // ---- the service's messages ----
  // Reads one text message of the service and returns the replies. Never
  // fails: what it cannot read is logged and dropped.
  Messages answer(std::string_view text);

  LiveSession live;
  Timing timing;
  Link link;
  HeldTurns held;
  std::deque<WaitingReceipt> waiting_receipts;
  std::optional<Duration> longest_receipt_wait;
  std::uint64_t next_turn = 0;
  std::uint64_t highest_ended = 0;
  // Shared with the task's handle: always equal to next_turn.
  std::shared_ptr<std::atomic<std::uint64_t>> next_turn_counter;
  std::array<std::optional<std::uint64_t>, 2> current{};  // per channel (Rep, Counterpart)
  turn::Segmenter rep_segmenter;
  turn::Segmenter counterpart_segmenter;
  // The turns on disk: the session buffer, the upload queue, the connection
  // counter, the offline and files-written flags and the last contact.
  TurnFiles files;
  // The sweep leaves the session's folder alone while this is held.
  std::optional<buffer::ActiveSession> active_session;
  std::optional<health::CaptureHealth> capture_health;
  std::unordered_set<std::string> seen_cards;
  bool service_closed = false;
  bool capture_over = false;
  std::optional<contract::SessionCloseReason> close_reason;

  CardSink card_sink;
  NoticeSink notice_sink;
  ConnectionSink connection_sink;
  HealthSink health_sink;
  InterruptionSink interruption_sink;  // taken when called (once)
  // Stops the output and device readers (the task's loop sets it).
  std::function<void()> stop_readers;
  // Opens each turn's encoder (empty: Opus at 32 kbit/s, VoIP).
  std::function<std::expected<wire_audio::TurnEncoder, wire_audio::EncoderError>()> open_encoder;

 private:
  turn::Segmenter& segmenter_of(Channel channel) {
    return channel == Channel::Rep ? rep_segmenter : counterpart_segmenter;
  }
  void judge_now(Instant now);
  Messages answer_confirmed(const nlohmann::json& body);
  Messages answer_refused(const nlohmann::json& body);
  Messages answer_closed(const nlohmann::json& body);
  void answer_card(std::string_view text);
  void answer_notices(std::string_view text);
};

}  // namespace tesk::turns
