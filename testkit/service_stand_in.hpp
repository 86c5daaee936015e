// The whole outside world of the program on one loopback HTTPS/WSS port: the
// sign-in site (its page and "config.json"), the identity provider, the REST
// service (organizations, the catalogue, sessions, summaries, history,
// documents, notices, logs and diagnostics) and the live WebSocket. Tests use
// it in their own process; `tesk-service-stand-in` serves it by hand.
//
//   tesk::testkit::ServiceStandIn service;              // own test CA
//   settings.sign_in_origin = settings.identity_origin = settings.token_origin = service.origin();
//   settings.trust_anchors = service.ca_pem();
//   ... the program signs in, starts a session ...
//   service.wait_for([](const auto& seen) { return seen.turns.size() >= 4; });
//   service.cut(15s);                                    // the link goes down for 15 s
//
// The sign-in page answers a redirect to the loopback address it was given,
// with a code; the code's exchange checks the PKCE verifier against the
// challenge of the page. The live endpoint confirms every turn that ends,
// decodes each turn's Opus packets (the copy sent last counts: a turn
// announced again after a reconnection starts over), sends the scripted
// notices when a connection opens and the scripted cards as turns are
// confirmed, and after the close the summary is ready, naming those cards.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/service_kit.hpp"
#include "testkit/test_ca.hpp"

namespace tesk::testkit {

struct StandInOptions {
  std::uint16_t port = 0;      // 0: any free port
  const TestCa* ca = nullptr;  // nothing: a CA of its own
  std::string organization_id = "org-1";
  std::string organization_name = "Acme Vendas";
  // The one recognised call application and the program name it runs as.
  std::string app_id = "call";
  std::string app_name = "Chamada";
  std::string process_name = "pacat";
  std::string session_id = "SessStandInAAAAAAAAAA1";  // 22 characters
  std::string email = "ana@example.com";
  // The cards, in this order: each goes out with the confirmation that makes
  // `after` turns confirmed, naming that turn as its origin.
  struct CardScript {
    std::string card_id;     // 22 characters
    std::string column;      // "QUESTION", "PAIN"...
    std::string suggestion;  // not blank
    std::size_t after = 1;
  };
  std::vector<CardScript> cards = {
      {"CardStandInQuestion001", "QUESTION", "Pergunte qual é o orçamento", 1},
      {"CardStandInPain0000002", "PAIN", "Explore o custo do atraso", 6},
  };
  // The notices sent when a live connection opens (the "notices" array).
  std::vector<std::string> notices = {"no_documents"};
  // Log lines of what it serves, to standard error.
  bool verbose = false;
};

// One turn as the live endpoint received it.
struct ReceivedTurn {
  std::uint64_t number = 0;
  std::string channel;       // "rep" or "counterpart", from its last "turn_start"
  std::string origin;        // "live" or "buffer", from its last "turn_start"
  std::size_t starts = 0;    // "turn_start" messages: more than one when sent again
  bool ended = false;        // a "turn_end" came for the copy sent last
  bool lost = false;         // a "turn_lost" came
  std::size_t packets = 0;   // packets of the copy sent last
  std::size_t undecodable = 0;  // packets libopus refused, of every copy
  std::vector<std::int16_t> samples;  // the copy sent last, decoded at 16 kHz
  std::vector<std::size_t> connections;  // the connection of each "turn_start"
};

class ServiceStandIn {
 public:
  struct Seen {
    std::map<std::uint64_t, ReceivedTurn> turns;
    std::size_t live_connections = 0;  // accepted live connections
    std::size_t live_refused = 0;      // attempts met while the link was cut
    bool link_open = false;
    std::vector<std::string> client_texts;  // every text message, in order
    std::vector<std::string> cards_sent;    // card ids, in order
    std::vector<nlohmann::json> activations;  // activation bodies
    std::vector<nlohmann::json> closes;       // close bodies
    std::size_t sign_ins = 0;                 // codes exchanged
    std::size_t summary_reads = 0;
    // Confirmed turns of one channel, by number.
    std::vector<std::uint64_t> confirmed(const std::string& channel) const;
  };

  explicit ServiceStandIn(StandInOptions options = {});
  ~ServiceStandIn();
  ServiceStandIn(const ServiceStandIn&) = delete;
  ServiceStandIn& operator=(const ServiceStandIn&) = delete;

  std::string origin() const;
  const std::string& ca_pem() const;
  std::uint16_t port() const;
  ServiceKit& kit();
  const StandInOptions& options() const;

  Seen seen() const;
  // Waits (up to `limit`, a guard against a hang) until `done(seen)` holds.
  // `done` runs under the stand-in's lock: it must not call the stand-in.
  bool wait_for(const std::function<bool(const Seen&)>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(60)) const;

  // Cuts the live connection at once (no close frame) and drops every new
  // attempt for `how_long`; then attempts are accepted again.
  void cut(std::chrono::milliseconds how_long);
  // Whether the link is cut right now.
  bool cut_now() const;

  // A fresh session id for the next activation (sessions after the first).
  void next_session(std::string session_id);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tesk::testkit
