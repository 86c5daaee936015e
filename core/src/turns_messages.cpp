// The client's text messages on the live link: compact JSON objects whose keys
// come in a fixed order, always all present.
#include <string>

#include <nlohmann/json.hpp>

#include "core/src/turns_link.hpp"

namespace tesk::turns {
namespace {

// A JSON object written key by key, in the order the keys are added.
class Writer {
 public:
  // The type is written without a leading comma, and each later key brings its own through
  // begin(). So TurnLost followed by number("epoch", 3) starts with the type pair and goes on with
  // ,"epoch":3.
  explicit Writer(contract::ClientMessage type) {
    out_.reserve(128);
    out_ += "{\"type\":\"";
    out_ += contract::to_text(type);
    out_ += '"';
  }
  Writer& text(std::string_view key, std::string_view value) {
    begin(key);
    // The library's dump adds the quotes and the escapes. With the replace handler, bytes that are
    // not valid UTF-8 become replacement characters, where the default handler would throw.
    out_ += nlohmann::json(std::string(value)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return *this;
  }
  // The enum's text goes between the quotes without escaping, so to_text must give text that needs
  // none.
  template <contract::ContractEnum E>
  Writer& wire(std::string_view key, E value) {
    begin(key);
    out_ += '"';
    out_ += contract::to_text(value);
    out_ += '"';
    return *this;
  }
  Writer& number(std::string_view key, std::uint64_t value) {
    begin(key);
    out_ += std::to_string(value);
    return *this;
  }
  // Moves the buffer out, so this must be the last call on a Writer.
  Message done() {
    out_ += '}';
    return Message::of_text(std::move(out_));
  }

 private:
  // Keys are written as they are, with no escaping: pass plain literals only.
  void begin(std::string_view key) {
    out_ += ",\"";
    out_ += key;
    out_ += "\":";
  }
  std::string out_;
};

// Any channel other than Rep goes out as Counterpart, so a new channel value would silently take
// that name.
contract::Channel wire_channel(Channel channel) {
  return channel == Channel::Rep ? contract::Channel::Rep : contract::Channel::Counterpart;
}

// The shared body of the end, eager end and resumed messages, which differ only in their type. A
// key added here changes all of them.
Message end_like(contract::ClientMessage type, std::string_view session_id, std::uint32_t epoch,
                 std::uint64_t turn_number) {
  return Writer(type).text("session_id", session_id).number("epoch", epoch).number("turn_number", turn_number).done();
}

}  // namespace

Message turn_start(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number, Channel channel,
                   contract::TurnOrigin origin) {
  return Writer(contract::ClientMessage::TurnStart)
      .text("session_id", session_id)
      .number("epoch", epoch)
      .number("turn_number", turn_number)
      .wire("channel", wire_channel(channel))
      .wire("origin", origin)
      .done();
}

// The type comes from the struct, so one TurnEnd can stand for any message of this shape.
Message text(const TurnEnd& end) { return end_like(end.type, end.session_id, end.epoch, end.turn_number); }

Message turn_end(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number) {
  return end_like(contract::ClientMessage::TurnEnd, session_id, epoch, turn_number);
}
Message turn_eager_end(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number) {
  return end_like(contract::ClientMessage::TurnEagerEnd, session_id, epoch, turn_number);
}
Message turn_resumed(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number) {
  return end_like(contract::ClientMessage::TurnResumed, session_id, epoch, turn_number);
}

Message turn_lost(std::string_view session_id, std::uint32_t epoch, std::uint64_t turn_number,
                  contract::TurnLossReason reason) {
  return Writer(contract::ClientMessage::TurnLost)
      .text("session_id", session_id)
      .number("epoch", epoch)
      .number("turn_number", turn_number)
      .wire("reason", reason)
      .done();
}

// The parameters come in the opposite order to the keys: target_health is written before
// microphone_health.
Message heartbeat(const LiveSession& session, contract::MicrophoneHealth microphone, contract::TargetHealth target) {
  return Writer(contract::ClientMessage::Heartbeat)
      .text("session_id", session.session_id)
      .number("epoch", session.epoch)
      .wire("target_health", target)
      .wire("microphone_health", microphone)
      .done();
}

Message keep_open(const LiveSession& session) {
  return Writer(contract::ClientMessage::KeepOpen).text("session_id", session.session_id).done();
}

// The session holds no turn number for this message, so the caller passes the last one in. The
// keys also differ in order from the turn messages: epoch comes after the card and the kind.
Message display_receipt(const LiveSession& session, const display::Receipt& receipt,
                        std::uint64_t last_turn_number) {
  return Writer(contract::ClientMessage::DisplayReceipt)
      .text("session_id", session.session_id)
      .text("card_id", receipt.card_id)
      .wire("receipt_kind", receipt.kind)
      .number("epoch", session.epoch)
      .number("last_turn_number", last_turn_number)
      .done();
}

}  // namespace tesk::turns
