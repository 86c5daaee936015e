/*
 * Runs a scripted service behind one ServiceKit: install() registers the fixed routes, and the
 * fallback hands requests with a session id in the path to dynamic(). Sign-in moves through
 * chained tokens: the page issues a code, the code buys a custom token, and that buys an ID token
 * and a refresh token. Live frames pass through live_connection() to on_frame(), which fills the
 * same Seen record that the REST handlers write. Session state and Seen are guarded by one mutex;
 * touched() wakes wait_for(), so a test can follow progress without polling. Connections are
 * dropped with the mutex released.
 */
#include "testkit/service_stand_in.hpp"

#include <opus.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <set>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "base/src/base64.hpp"

namespace tesk::testkit {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

struct OpusDecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};
using Decoder = std::unique_ptr<OpusDecoder, OpusDecoderDeleter>;

// Decodes to 16 kHz mono, the format ReceivedTurn::samples holds.
Decoder new_decoder() {
  int error = 0;
  return Decoder(opus_decoder_create(16000, 1, &error));
}

// The count is of random bytes, not characters: 12 bytes come out as 16 characters of base64url.
std::string random_text(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), int(raw.size()));
  return base64::encode_url(raw);
}

// Encodes the raw 32 digest bytes, not their hex form, since that is how an S256 code challenge is
// built from its verifier.
std::string sha256_url(std::string_view text) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  return base64::encode_url(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// An ID token whose payload holds the e-mail (nobody checks its signature).
std::string id_token(const std::string& email) {
  // Three parts joined by dots, as in a JWT; only the middle one varies. The leading "eyJ" is what
  // authorized() looks for.
  return "eyJhbGciOiJSUzI1NiJ9." + base64::encode_url(json{{"email", email}}.dump()) + ".c2ln";
}

// The pairs of a query or form text (percent and plus decoding).
std::map<std::string, std::string> pairs_of(std::string_view text) {
  auto decode = [](std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size()) {
        out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    auto pair = text.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos) out[decode(pair.substr(0, eq))] = decode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// Keeps the unreserved URL characters and escapes every other byte, so "/" (0x2F) becomes "%2F"
// and a UTF-8 letter of two bytes becomes two escapes.
std::string percent(std::string_view s) {
  std::string out;
  static const char* hex = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char would be invalid for std::isalnum and would index
  // outside the hex digits.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Response json_answer(unsigned status, const json& body) {
  return Response{.status = status, .headers = {{"content-type", "application/json"}}, .body = body.dump()};
}

// Empty segments vanish, so "/organizations//org-1/" gives {"organizations", "org-1"} and callers
// can rely on the segment count alone.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  while (!path.empty()) {
    if (path.front() == '/') {
      path.remove_prefix(1);
      continue;
    }
    auto slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash);
  }
  return out;
}

}  // namespace

// The numbers come out ascending because turns is an ordered map. A turn announced again drops out
// of the result until its new "turn_end", because "turn_start" clears the ended flag.
std::vector<std::uint64_t> ServiceStandIn::Seen::confirmed(const std::string& channel) const {
  std::vector<std::uint64_t> out;
  for (const auto& [n, t] : turns)
    if (t.ended && t.channel == channel) out.push_back(n);
  return out;
}

// Everything the handlers share. Helpers such as activation_body() and summary_body() read it
// without locking, so their callers hold the mutex; it is not recursive, and locking again inside
// them would deadlock.
struct ServiceStandIn::State {
  explicit State(StandInOptions o)
      : options(std::move(o)), kit(ServiceKit::Options{.ca = options.ca, .port = options.port}) {
    session_id = options.session_id;
  }

  // Must stay declared before kit: members are built in declaration order, and the kit's
  // constructor arguments read options.ca and options.port.
  StandInOptions options;
  ServiceKit kit;

  // Guards the members below it and pairs with changed. The options are not modified after
  // construction, which is why note() can read them with or without the lock.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Seen seen;
  struct Page {
    std::string challenge, redirect_uri;
  };
  std::map<std::string, Page> codes;          // code -> its page
  // Tokens stay in these sets once issued, so they can be presented repeatedly, unlike a code,
  // which is erased when exchanged.
  std::set<std::string> custom_tokens, refresh_tokens;
  std::string session_id;
  std::uint32_t epoch = 0;
  bool session_open = false;
  std::string close_reason;
  // One decoder per turn number, because Opus decoding carries state from packet to packet and
  // interleaved turns would disturb each other.
  std::map<std::uint64_t, Decoder> decoders;
  // The connection opened last; cut() and the destructor drop this one.
  std::shared_ptr<WsSession::Duplex> live;
  // A live attempt is refused while the clock is before this moment.
  Clock::time_point cut_until{};

  void note(const std::string& line) const {
    if (options.verbose) std::cerr << "stand-in: " << line << std::endl;
  }
  // Wakes wait_for() to test its condition again. A change made without this call goes unnoticed
  // there until the next notification or the time limit.
  void touched() { changed.notify_all(); }

  bool authorized(const Request& r) const {
    auto header = r.header("authorization");
    return header && header->starts_with("Bearer eyJ");
  }

  std::string sessions_path() const { return "/organizations/" + options.organization_id + "/sessions"; }

  json activation_body(std::uint64_t next_turn) const {
    return json{{"session_id", session_id},
                {"epoch", epoch},
                {"next_turn_number", next_turn},
                {"session_time_ms", 0},
                {"heartbeat_interval_ms", 5000},
                {"inactivity_ceiling_ms", 600000},
                {"pass_wait_ms", 30000},
                {"capture_health_threshold_ms", 10000},
                {"column_template", "sales"}};
  }

  json card_object(const StandInOptions::CardScript& card) const {
    return json{{"card_id", card.card_id},
                {"column", card.column},
                {"suggestion_state", "unsourced"},
                {"suggestion", card.suggestion},
                {"provenance", nullptr}};
  }

  // Cards follow the order in which they were sent, and a scripted card that never went out is
  // left out. Only turns whose latest copy has ended are counted.
  json summary_body() const {
    json cards = json::array();
    for (const auto& id : seen.cards_sent) {
      for (const auto& c : options.cards)
        if (c.card_id == id) cards.push_back(card_object(c));
    }
    std::size_t turns = 0;
    for (const auto& [n, t] : seen.turns) turns += t.ended ? 1 : 0;
    json result{{"summary", "Conversa de " + std::to_string(turns) + " turnos sobre o orçamento."},
                {"next_steps", json::array({"Enviar a proposta"})},
                {"unanswered_questions", json::array()},
                {"mentioned_cards", cards},
                {"gaps", json::array()},
                {"contact_lost", false},
                {"rep_side_missing", false},
                {"qualification", nullptr},
                {"decisions", nullptr}};
    return json{{"summary_state", "ready"},
                {"retry_allowed", false},
                {"close_reason", close_reason.empty() ? "rep_ended" : close_reason},
                {"missing_half", nullptr},
                {"result", result}};
  }

  // ---- the REST routes with ids in their paths ----
  Response dynamic(const Request& r) {
    const auto parts = split_path(r.path);
    std::lock_guard lock(mutex);
    if (parts.size() >= 2 && parts[0] == "organizations" && parts[1] == options.organization_id) {
      if (!authorized(r)) return Response{.status = 401};
      // organizations/{org}/sessions/{id}/...
      if (parts.size() >= 4 && parts[2] == "sessions") {
        const std::string& id = parts[3];
        // Has to come before the id comparison below, which would otherwise treat "open" as an
        // unknown session id and answer 404.
        if (parts.size() == 4 && id == "open" && r.method == "GET") {
          if (!session_open) {
            return json_answer(200, json{{"session_id", nullptr}, {"column_template", nullptr}, {"folder", nullptr},
                                         {"meeting_context", nullptr}});
          }
          return json_answer(200, json{{"session_id", session_id}, {"column_template", "sales"}, {"folder", nullptr},
                                       {"meeting_context", nullptr}});
        }
        // Only the current id is known: after next_session() the earlier session's summary and
        // status answer 404.
        if (id != session_id) return Response{.status = 404};
        if (parts.size() == 5 && parts[4] == "resume" && r.method == "POST") {
          if (!session_open) return Response{.status = 404};
          // Raised before the answer is built, so the first resume after an activation reports
          // epoch 2.
          ++epoch;
          std::uint64_t next = 1;
          // Continues after the highest turn number received, ended or not: with turns 1, 2 and 5
          // the next is 6.
          if (!seen.turns.empty()) next = seen.turns.rbegin()->first + 1;
          // Resume bodies join the activation bodies in one list. Parsing without exceptions
          // stores a discarded value for a malformed body.
          seen.activations.push_back(json::parse(r.body, nullptr, false));
          return json_answer(201, activation_body(next));
        }
        if (parts.size() == 5 && parts[4] == "buffer" && r.method == "GET") {
          return json_answer(200, json{{"accepts_buffer", session_open}});
        }
        if (parts.size() >= 5 && parts[4] == "summary") {
          // Counted before the open check, so reads answered with 409 count too.
          ++seen.summary_reads;
          touched();
          if (session_open) return Response{.status = 409};
          return json_answer(200, summary_body());
        }
        if (parts.size() == 5 && parts[4] == "app-logs") return Response{.status = 204};
        if (parts.size() == 4 && r.method == "GET") {
          return json_answer(200, json{{"session_id", session_id}, {"open", session_open}});
        }
      }
      if (parts.size() == 3 && parts[2] == "app-logs") return Response{.status = 204};
      if (parts.size() == 3 && parts[2] == "history" && r.method == "GET") {
        return json_answer(200, json{{"sessions", json::array()}});
      }
    }
    return Response{.status = 404};
  }

  // ---- the live link ----
  void on_frame(std::size_t connection, const WsMessage& m, WsSession::Duplex& duplex) {
    std::vector<std::string> replies;
    {
      std::lock_guard lock(mutex);
      if (m.binary) {
        // Eight bytes of turn number plus at least one byte of Opus data; anything shorter is
        // ignored.
        if (m.data.size() < 9) return;
        std::uint64_t n = 0;
        // The number is big-endian: leading zero bytes followed by 0x01 0x02 give 258. The cast
        // keeps a byte above 127 from being sign-extended over the higher bits.
        for (int i = 0; i < 8; ++i) n = (n << 8) | std::uint8_t(m.data[std::size_t(i)]);
        auto& turn = seen.turns[n];
        turn.number = n;
        auto& decoder = decoders[n];
        // Packets may arrive for a number without a "turn_start"; the turn and its decoder are
        // then created here.
        if (!decoder) decoder = new_decoder();
        // 1920 samples are 120 ms at 16 kHz, the longest duration one Opus packet can hold.
        std::int16_t pcm[1920];
        // Returns samples per channel, which for mono is the whole count, or a negative error
        // code.
        const int got = opus_decode(decoder.get(), reinterpret_cast<const unsigned char*>(m.data.data()) + 8,
                                    opus_int32(m.data.size() - 8), pcm, 1920, 0);
        ++turn.packets;
        if (got < 0) {
          ++turn.undecodable;
        } else {
          turn.samples.insert(turn.samples.end(), pcm, pcm + got);
        }
        touched();
        return;
      }
      // Stored before parsing, so a test also sees texts that are malformed or lack a type.
      seen.client_texts.push_back(m.data);
      const json message = json::parse(m.data, nullptr, false);
      if (!message.is_object() || !message.contains("type") || !message["type"].is_string()) return;
      const std::string type = message["type"];
      const std::uint64_t n = message.value("turn_number", std::uint64_t(0));
      // Starts the copy over: audio, packet count and ended flag are reset, while starts,
      // connections, lost and undecodable carry on across copies.
      if (type == "turn_start") {
        auto& turn = seen.turns[n];
        turn.number = n;
        turn.channel = message.value("channel", "");
        turn.origin = message.value("origin", "");
        ++turn.starts;
        turn.ended = false;
        turn.packets = 0;
        turn.samples.clear();
        turn.connections.push_back(connection);
        // A fresh decoder, so the new copy is not decoded with state left by the previous one.
        decoders[n] = new_decoder();
      } else if (type == "turn_end") {
        auto& turn = seen.turns[n];
        turn.number = n;
        // A repeated "turn_end" is confirmed again but cannot release another card, unless a
        // "turn_start" came in between.
        const bool first = !turn.ended;
        turn.ended = true;
        replies.push_back(json{{"type", "turn_confirmed"}, {"turn_number", n}}.dump());
        std::size_t ended = 0;
        for (const auto& [k, t] : seen.turns) ended += t.ended ? 1 : 0;
        const std::size_t card = seen.cards_sent.size();
        // Releases at most one card per confirmation, in script order. With thresholds 1 and 6,
        // the first ended turn sends the first card, turns two to five send none, and the sixth
        // sends the second.
        if (first && card < options.cards.size() && ended >= options.cards[card].after) {
          const auto& c = options.cards[card];
          json out = card_object(c);
          out["type"] = "card";
          out["origin_turns"] = json::array({n});
          replies.push_back(out.dump());
          seen.cards_sent.push_back(c.card_id);
        }
        // 16 samples make one millisecond at 16 kHz, so 32000 samples are logged as 2000 ms.
        note("turn " + std::to_string(n) + " on " + turn.channel + " confirmed: " + std::to_string(turn.packets) +
             " packets, " + std::to_string(turn.samples.size() / 16) + " ms");
      } else if (type == "turn_lost") {
        // Only marks the turn: no reply goes out, and the ended flag and audio stay as they were.
        seen.turns[n].lost = true;
      }
      touched();
    }
    // The confirmation was queued first, so it precedes the card it released.
    for (auto& text : replies) duplex.send(WsMessage{false, std::move(text)});
  }

  void live_connection(WsSession& ws) {
    {
      std::lock_guard lock(mutex);
      // Tested before the authorization and the handshake, so during a cut the client sees a
      // broken connection rather than an HTTP status.
      if (Clock::now() < cut_until) {
        ++seen.live_refused;
        touched();
        note("a live attempt during the cut, dropped");
        ws.drop();
        return;
      }
    }
    if (!authorized(ws.request())) {
      ws.reject(Response{.status = 401});
      return;
    }
    if (!ws.accept()) return;
    std::size_t connection = 0;
    {
      std::lock_guard lock(mutex);
      // Numbered from 1; ReceivedTurn::connections records this number.
      connection = ++seen.live_connections;
      seen.link_open = true;
      touched();
    }
    note("live connection " + std::to_string(connection) + " open");
    std::shared_ptr<WsSession::Duplex> mine;
    // Stays here for the life of the connection. The callbacks capture local variables by
    // reference, and the opening one sets mine, which the message callback dereferences.
    ws.duplex(
        [&](std::shared_ptr<WsSession::Duplex> duplex) {
          mine = duplex;
          {
            std::lock_guard lock(mutex);
            live = duplex;
          }
          json notices{{"type", "notices"},
                       {"notices", options.notices},
                       {"ready_documents", nullptr},
                       {"crm_context_state", "none"},
                       {"customer_name", nullptr}};
          duplex->send(WsMessage{false, notices.dump()});
        },
        [&](const WsMessage& m) { on_frame(connection, m, *mine); });
    std::lock_guard lock(mutex);
    // A newer connection may already have replaced live; the end of the older one must then leave
    // it and link_open alone.
    if (live == mine) {
      live.reset();
      seen.link_open = false;
    }
    touched();
    note("live connection " + std::to_string(connection) + " over");
  }

  // Handlers capture this, so they are valid only while the State lives; the kit that holds them
  // is a member of it.
  void install() {
    const std::string origin = kit.origin();
    kit.route("GET", "/config.json", [this, origin](const Request&) {
      json config = json::object();
      config["serviceOrigin"] = origin;
      config["organizationPageOrigin"] = origin;
      config["apiKey"] = "stand-in-key";
      return json_answer(200, config);
    });
    // The sign-in page: straight back to the loopback address with a code.
    kit.route("GET", "/", [this](const Request& r) {
      // Missing parameters read as empty text through operator[], so one check below covers absent
      // and empty alike.
      auto q = pairs_of(r.query);
      const std::string redirect = q["redirect_uri"];
      if (!redirect.starts_with("http://127.0.0.1:") || q["code_challenge_method"] != "S256" ||
          q["code_challenge"].empty()) {
        return Response{.status = 400, .body = "not a sign-in request"};
      }
      const std::string code = "code-" + random_text(12);
      {
        std::lock_guard lock(mutex);
        codes[code] = Page{q["code_challenge"], redirect};
      }
      note("the sign-in page sends the browser back to " + redirect);
      // The state was decoded by pairs_of(), so it is encoded again to reach the client with its
      // original value.
      return Response{.status = 302,
                      .headers = {{"location", redirect + "?code=" + percent(code) + "&state=" + percent(q["state"])}}};
    });
    kit.route("POST", "/sign-in/token", [this](const Request& r) {
      const json body = json::parse(r.body, nullptr, false);
      if (!body.is_object() || !body.contains("code") || !body["code"].is_string() ||
          !body.contains("code_verifier") || !body["code_verifier"].is_string()) {
        return Response{.status = 400};
      }
      std::lock_guard lock(mutex);
      auto page = codes.find(body["code"].get<std::string>());
      // The lookup result is tested first, because the later conditions dereference it. The
      // destination must equal the decoded redirect address of the page exactly.
      if (page == codes.end() || sha256_url(body["code_verifier"].get<std::string>()) != page->second.challenge ||
          body.value("destination", "") != page->second.redirect_uri) {
        return json_answer(400, json{{"reason", "invalid_code"}});
      }
      // Makes the code single-use. A failed exchange returns earlier and leaves it valid for
      // another try.
      codes.erase(page);
      const std::string token = "custom-" + random_text(12);
      custom_tokens.insert(token);
      ++seen.sign_ins;
      touched();
      return json_answer(200, json{{"token", token}});
    });
    kit.route("POST", "/v1/accounts:signInWithCustomToken", [this](const Request& r) {
      const json body = json::parse(r.body, nullptr, false);
      std::lock_guard lock(mutex);
      if (!body.is_object() || !body.contains("token") || !body["token"].is_string() ||
          !custom_tokens.contains(body["token"].get<std::string>())) {
        return json_answer(400, json{{"error", {{"message", "INVALID_CUSTOM_TOKEN"}}}});
      }
      const std::string refresh = "refresh-" + random_text(12);
      refresh_tokens.insert(refresh);
      return json_answer(200, json{{"idToken", id_token(options.email)}, {"refreshToken", refresh}});
    });
    kit.route("POST", "/v1/token", [this](const Request& r) {
      auto form = pairs_of(r.body);
      std::lock_guard lock(mutex);
      // A missing field reads as empty, which is not among the issued tokens, so it is refused as
      // well.
      if (form["grant_type"] != "refresh_token" || !refresh_tokens.contains(form["refresh_token"])) {
        return json_answer(400, json{{"error", {{"message", "INVALID_REFRESH_TOKEN"}}}});
      }
      // The same refresh token is handed back: refreshing does not rotate it.
      return json_answer(200, json{{"id_token", id_token(options.email)}, {"refresh_token", form["refresh_token"]}});
    });
    kit.route("GET", "/organizations", [this](const Request& r) {
      if (!authorized(r)) return Response{.status = 401};
      json org{{"organization_id", options.organization_id},
               {"name", options.organization_name},
               {"role", "seller"},
               {"admin", false},
               {"unsourced_suggestions", true},
               {"column_template", "sales"}};
      return json_answer(200, json{{"organizations", json::array({org})}});
    });
    kit.route("POST", "/catalog", [this](const Request&) {
      json app{{"app_id", options.app_id},
               {"name", options.app_name},
               {"capture_identity", {{"process_name", options.process_name}}},
               {"capture_scope", "process_tree"},
               {"browser_target", false}};
      return json_answer(200, json{{"recognized_apps", json::array({app})}});
    });
    kit.route("POST", "/one-time-notices", json_answer(200, json{{"one_time_notices", json::array()}}));
    kit.route("POST", "/one-time-notices/dismissals", Response{.status = 204});
    kit.route("POST", "/diagnostic-reports", Response{.status = 201});
    kit.route("POST", sessions_path(), [this](const Request& r) {
      if (!authorized(r)) return Response{.status = 401};
      std::lock_guard lock(mutex);
      // The body is recorded whatever it holds; it does not influence the answer.
      seen.activations.push_back(json::parse(r.body, nullptr, false));
      session_open = true;
      // Every activation begins at epoch 1 and turn 1, while Seen keeps accumulating over
      // sessions.
      epoch = 1;
      close_reason.clear();
      touched();
      note("session " + session_id + " activated");
      return json_answer(201, activation_body(1));
    });
    kit.route("POST", sessions_path() + "/close", [this](const Request& r) {
      if (!authorized(r)) return Response{.status = 401};
      const json body = json::parse(r.body, nullptr, false);
      std::lock_guard lock(mutex);
      seen.closes.push_back(body);
      // A close naming another session is recorded and answered 204, but leaves the current
      // session open.
      if (body.is_object() && body.value("session_id", "") == session_id) {
        session_open = false;
        close_reason = body.value("reason", "rep_ended");
      }
      touched();
      note("session closed: " + body.dump());
      return Response{.status = 204};
    });
    kit.websocket(sessions_path() + "/live", [this](WsSession& ws) { live_connection(ws); });
    kit.fallback([this](const Request& r) {
      // dynamic() has released the mutex by the time the answer is logged.
      Response answer = dynamic(r);
      note(r.method + " " + r.path + " -> " + std::to_string(answer.status));
      return answer;
    });
  }
};

// Routes are installed after State is complete, because the handlers point into it.
ServiceStandIn::ServiceStandIn(StandInOptions options) : state_(std::make_shared<State>(std::move(options))) {
  state_->install();
}

// Takes the connection out under the lock but drops it outside, as the ending connection locks the
// same mutex in live_connection().
ServiceStandIn::~ServiceStandIn() {
  std::shared_ptr<WsSession::Duplex> live;
  {
    std::lock_guard lock(state_->mutex);
    live = std::move(state_->live);
  }
  if (live) live->drop();
}

std::string ServiceStandIn::origin() const { return state_->kit.origin(); }
const std::string& ServiceStandIn::ca_pem() const { return state_->kit.ca_pem(); }
std::uint16_t ServiceStandIn::port() const { return state_->kit.port(); }
ServiceKit& ServiceStandIn::kit() { return state_->kit; }
const StandInOptions& ServiceStandIn::options() const { return state_->options; }

// Returns a copy taken under the lock, so the caller can inspect it while traffic goes on.
ServiceStandIn::Seen ServiceStandIn::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

bool ServiceStandIn::wait_for(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  // The condition is tested at once and after each notification. At the time limit the result is
  // that of one last test, so a late success still returns true.
  return state_->changed.wait_for(lock, limit, [&] { return done(state_->seen); });
}

// Only the live endpoint is affected; REST routes keep answering. A second call replaces the
// deadline, so cut(15s) followed at once by cut(1s) ends after about one second.
void ServiceStandIn::cut(std::chrono::milliseconds how_long) {
  std::shared_ptr<WsSession::Duplex> live;
  {
    std::lock_guard lock(state_->mutex);
    // Set before the drop, so a client that reconnects immediately already meets the cut.
    state_->cut_until = Clock::now() + how_long;
    // Copied rather than moved: live_connection() must still find its own connection in live to
    // clear link_open.
    live = state_->live;
  }
  state_->note("the link is cut for " + std::to_string(how_long.count()) + " ms");
  if (live) live->drop();
}

bool ServiceStandIn::cut_now() const {
  std::lock_guard lock(state_->mutex);
  return Clock::now() < state_->cut_until;
}

// Call it between a close and the next activation. It changes the id alone: with a session still
// open, a close naming the old id would no longer end it.
void ServiceStandIn::next_session(std::string session_id) {
  std::lock_guard lock(state_->mutex);
  state_->session_id = std::move(session_id);
}

}  // namespace tesk::testkit
