// A whole call end to end: the real Core over the headless framework, the
// real PulseAudio back end on a private daemon, the keychain on a Secret
// Service of its own, and the service stand-in on loopback TLS. Sign-in
// through the loopback redirect, the organization, a session for the call
// application, both sides' speech decoded at the stand-in and found again in
// what was played, cards back as session events, the link cut for 15 s
// mid-call, the end and the summary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <memory>

#include "core/src/buffer.hpp"
#include "platform/src/pulse_hal.hpp"
#include "program.hpp"

namespace tesk::e2e {
namespace {

// The stand-in of these calls: the call application runs under the name of this process.
testkit::StandInOptions stand_in_options() {
  testkit::StandInOptions options;
  options.process_name = call_app_name();
  return options;
}

class WholeCall : public ::testing::Test {
 protected:
  void SetUp() override {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines reach a log as they come
    char pattern[] = "/tmp/tesk-e2e-XXXXXX";
    root = ::mkdtemp(pattern);
    // The daemon's client variables reach this process and every child.
    daemon = std::make_unique<testkit::PulseDaemon>();
    if (!daemon->ready()) GTEST_SKIP() << daemon->why();
    std::string why;
    hal = pulse::PulseHal::connect(std::chrono::seconds(10), &why, "Tesk e2e");
    ASSERT_NE(hal, nullptr) << why;
    coreaudio::install_hal_backend(hal.get());
    speech = std::make_unique<Speech>(root / "speech", phrases());
    ASSERT_TRUE(speech->made()) << "espeak-ng or sox did not make the speech";
    std::ofstream(root / "ca.pem") << service.ca_pem();
  }
  void TearDown() override {
    voice.reset();
    call_app.reset();
    program.reset();
    if (hal) coreaudio::install_hal_backend(nullptr);
    hal.reset();
    daemon.reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The conversation of the call.
  virtual std::vector<Phrase> phrases() const { return conversation(); }

  Service where() const { return Service{service.origin(), service.ca_pem(), root / "ca.pem"}; }

  void sign_in_and_choose() {
    auto done = program->sign_in_and_choose();
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(service.seen().sign_ins, 1u);
  }

  // The call application is running (waiting to speak); the session starts for it.
  void start_session() {
    call_app = std::make_unique<CallApp>(root, call_app_name(), speech->track("counterpart"));
    ASSERT_GT(call_app->pid(), 0);
    auto started = program->start("start_session");
    ASSERT_TRUE(started.has_value()) << started.error();
    ASSERT_EQ(*started, Json::parse(R"({"state":"started"})"));
  }

  // Both sides start speaking.
  void speak() {
    call_app->go();
    voice = std::make_unique<Voice>(root, speech->track("rep"));
  }

  // The lines a child program printed so far.
  static std::vector<std::string> lines_of(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // The answer of a child's step ("started", "offer"...), waiting for it.
  static std::optional<std::string> step_of(const fs::path& file, const std::string& step,
                                            std::chrono::milliseconds limit = 180s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
      for (const auto& line : lines_of(file)) {
        if (line.starts_with(step + " ")) return line.substr(step.size() + 1);
        if (line.starts_with("error ")) return line;
      }
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < end);
    return std::nullopt;
  }

  // Every phrase of each side is in that side's decoded turns, in the order
  // spoken; the scores are printed for the record.
  void expect_every_phrase(const testkit::ServiceStandIn::Seen& seen) {
    std::map<std::string, std::vector<std::int16_t>> audio{{"rep", channel_audio(seen, "rep")},
                                                           {"counterpart", channel_audio(seen, "counterpart")}};
    // What the service heard, kept in the build folder for a listen.
    for (const auto& [channel, samples] : audio) {
      const fs::path raw = root / (channel + ".raw");
      std::ofstream(raw, std::ios::binary).write(reinterpret_cast<const char*>(samples.data()),
                                                 std::streamsize(samples.size() * 2));
      shell("sox -t raw -r 16000 -e signed -b 16 -c 1 '" + raw.string() + "' '" TESK_E2E_OUT "/heard-" + channel +
            ".wav' 2>/dev/null");
    }
    std::map<std::string, std::size_t> last_at;
    for (std::size_t i = 0; i < speech->phrases().size(); ++i) {
      const auto& phrase = speech->phrases()[i];
      const Match own = find_phrase(speech->reference(i), audio[phrase.channel]);
      const std::string other = phrase.channel == "rep" ? "counterpart" : "rep";
      const Match elsewhere = find_phrase(speech->reference(i), audio[other]);
      std::printf("phrase %zu (%s): %.3f at %zu samples; on the other side %.3f\n", i, phrase.channel.c_str(),
                  own.score, own.at, elsewhere.score);
      // Heard where it was spoken (0.8 to 0.92 here), and not mistaken for the other side (below 0.5).
      EXPECT_GT(own.score, 0.7) << "phrase " << i << " \"" << phrase.text << "\" is not on the " << phrase.channel
                                << " side";
      EXPECT_LT(elsewhere.score, own.score - 0.2) << "phrase " << i << " is heard on both sides";
      if (last_at.contains(phrase.channel)) {
        EXPECT_GT(own.at, last_at[phrase.channel]) << "phrase " << i << " out of order";
      }
      last_at[phrase.channel] = own.at;
    }
  }

  fs::path root;
  std::unique_ptr<testkit::PulseDaemon> daemon;
  std::unique_ptr<pulse::PulseHal> hal;
  std::unique_ptr<Speech> speech;
  testkit::ServiceStandIn service{stand_in_options()};
  std::unique_ptr<Composed> program;
  std::unique_ptr<CallApp> call_app;
  std::unique_ptr<Voice> voice;
};

TEST_F(WholeCall, SpeechOfBothSidesReachesTheServiceThroughAnOutageAndTheSummaryIsRead) {
  program = std::make_unique<Composed>(where(), root);
  ASSERT_TRUE(program->started.has_value()) << program->started.error();
  auto& p = *program;
  sign_in_and_choose();
  if (HasFatalFailure()) return;
  std::printf("signed in, organization chosen\n");
  start_session();
  if (HasFatalFailure()) return;
  std::printf("session started\n");
  speak();

  // Mid-call, once the first turns are through, the link goes down for 15 s.
  const std::size_t phrases = speech->phrases().size();
  ASSERT_TRUE(service.wait_for([](const auto& seen) {
    return seen.confirmed("rep").size() + seen.confirmed("counterpart").size() >= 2;
  }, 120s)) << "no turn was confirmed";
  const auto before_cut = service.seen();
  service.cut(15s);
  std::printf("the link is cut after %zu turns\n", before_cut.turns.size());
  // The program tries again during the outage and is turned away.
  EXPECT_TRUE(service.wait_for([](const auto& seen) { return seen.live_refused >= 1; }, 30s));
  ASSERT_TRUE(voice->finished(std::chrono::milliseconds(int(speech->length() * 1000)) + 120s));
  std::printf("the call's speech is over\n");
  // Every turn spoken ends and is confirmed, those of the outage after it.
  ASSERT_TRUE(service.wait_for([](const auto& seen) { return seen.live_connections >= 2; }, 120s))
      << "the link did not come back:\n" << describe(service.seen());
  ASSERT_TRUE(service.wait_for([&](const auto& seen) { return settled(seen, phrases); }, 180s))
      << "the turns did not all arrive:\n" << describe(service.seen());
  // Let the last turn's silence end it before the session ends.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(service.wait_for([&](const auto& seen) { return settled(seen, phrases); }, 60s))
      << describe(service.seen());

  std::printf("every turn arrived\n");
  auto ended = p.call("session", "end_session");
  ASSERT_TRUE(ended.has_value()) << ended.error();
  ASSERT_TRUE(service.wait_for([](const auto& seen) { return !seen.closes.empty(); }, 60s));
  const auto seen = service.seen();

  // Turns: from both sides, no number missing, each confirmed; the first
  // connection carried the first turns, a later one those of the outage.
  EXPECT_GE(seen.confirmed("rep").size(), phrases / 2);
  EXPECT_GE(seen.confirmed("counterpart").size(), phrases / 2);
  EXPECT_EQ(missing_turns(seen), std::vector<std::uint64_t>{});
  EXPECT_GE(seen.live_connections, 2u);
  std::size_t after_outage = 0, sent_again = 0;
  for (const auto& [n, turn] : seen.turns) {
    EXPECT_EQ(turn.undecodable, 0u) << "turn " << n;
    if (!before_cut.turns.contains(n) && turn.connections.front() >= 2) ++after_outage;
    if (turn.starts > 1) ++sent_again;
  }
  EXPECT_GE(after_outage, 1u) << "no turn of the outage arrived after it";
  std::printf("%s", describe(seen).c_str());
  std::printf("turns %zu, sent again %zu, connections %zu, attempts turned away %zu\n", seen.turns.size(), sent_again,
              seen.live_connections, seen.live_refused);
  expect_every_phrase(seen);

  // The close names the last turn.
  ASSERT_EQ(seen.closes.size(), 1u);
  EXPECT_EQ(seen.closes[0].value("session_id", ""), service.options().session_id);
  EXPECT_EQ(seen.closes[0].value("reason", ""), "rep_ended");
  EXPECT_EQ(seen.closes[0].value("last_turn_number", std::uint64_t(0)), seen.turns.rbegin()->first);

  // Cards: each one the stand-in sent reached the session window once, in order.
  std::vector<std::string> shown;
  for (const auto& card : p.events("session", "core:card")) shown.push_back(card.value("cardId", ""));
  EXPECT_EQ(shown, (std::vector<std::string>{"CardStandInQuestion001", "CardStandInPain0000002"}));
  EXPECT_EQ(seen.cards_sent, shown);
  ASSERT_FALSE(p.events("session", "core:notices").empty());
  EXPECT_EQ(p.events("session", "core:notices").front()["notices"], Json::parse(R"(["no_documents"])"));
  EXPECT_FALSE(p.events("session", "core:session-end").empty());

  // The summary of the ended session.
  auto summary = p.call("session", "session_summary");
  ASSERT_TRUE(summary.has_value()) << summary.error();
  EXPECT_EQ(summary->value("state", ""), "ready") << summary->dump();
  EXPECT_EQ((*summary)["closeReason"], "rep_ended");
  EXPECT_EQ((*summary)["result"]["summary"], "Conversa de 10 turnos sobre o orçamento.");
  EXPECT_EQ((*summary)["result"]["nextSteps"], Json::parse(R"(["Enviar a proposta"])"));
  std::vector<std::string> mentioned;
  for (const auto& card : (*summary)["result"]["mentionedCards"]) mentioned.push_back(card.value("cardId", ""));
  EXPECT_EQ(mentioned, shown);
  EXPECT_EQ(service.seen().summary_reads, 1u);
}


// The kill: three phrases, the link cut once the first turn is through, the
// program killed with SIGKILL during the outage once the two turns spoken
// into it are in the buffer, then started again.
class KilledCall : public WholeCall {
 protected:
  std::vector<Phrase> phrases() const override {
    auto all = conversation();
    return std::vector<Phrase>(all.begin(), all.begin() + 3);
  }
};

TEST_F(KilledCall, AProgramKilledDuringTheOutageOffersTheSessionAgainAndSendsItsBufferOnResume) {
  const fs::path home = root / "program";
  const fs::path first_out = root / "first.out", again_out = root / "again.out";
  const std::vector<std::string> program_args{TESK_E2E_PROGRAM, service.origin(), (root / "ca.pem").string(),
                                              home.string()};
  call_app = std::make_unique<CallApp>(root, call_app_name(), speech->track("counterpart"));
  ASSERT_GT(call_app->pid(), 0);
  auto args = program_args;
  args.push_back("first");
  Spawned first(spawn(args, first_out));
  ASSERT_GT(first.pid(), 0);
  auto started = step_of(first_out, "started");
  ASSERT_EQ(started, std::optional<std::string>(R"({"state":"started"})"));
  speak();

  ASSERT_TRUE(service.wait_for([](const auto& seen) {
    return seen.confirmed("rep").size() + seen.confirmed("counterpart").size() >= 1;
  }, 120s)) << "no turn was confirmed";
  service.cut(15s);
  std::printf("the link is cut\n");
  // The two turns spoken into the outage wait in the buffer.
  const fs::path buffer = home / "data" / "buffer";
  const std::string session = service.options().session_id;
  auto buffered = [&] { return buffer::left_turns(buffer, session).size(); };
  bool spilled = false;
  for (int i = 0; i < 600 && !spilled; ++i) {
    spilled = voice->finished(0ms) && buffered() >= 2;
    if (!spilled) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(spilled) << "the buffer holds " << buffered() << " turns";
  const bool during_the_outage = service.cut_now();
  ::kill(first.pid(), SIGKILL);
  EXPECT_EQ(first.wait(30s), std::optional<int>(128 + SIGKILL));
  ASSERT_TRUE(during_the_outage) << "the program was killed after the outage";
  std::vector<std::uint64_t> left;
  for (const auto& turn : buffer::left_turns(buffer, session)) left.push_back(turn.turn);
  const auto before_kill = service.seen();
  std::printf("killed with %zu turns in the buffer\n", left.size());

  // Started again once the link is back: the session is offered and resumed.
  while (service.cut_now()) std::this_thread::sleep_for(100ms);
  args = program_args;
  args.push_back("again");
  Spawned again(spawn(args, again_out));
  ASSERT_GT(again.pid(), 0);
  auto offer = step_of(again_out, "offer");
  ASSERT_TRUE(offer.has_value());
  EXPECT_EQ(Json::parse(*offer, nullptr, false),
            Json::parse(R"({"state":"interrupted","interruption":null,"column_template":"sales","folder_name":null,"meeting_context":null})"))
      << *offer;
  auto resumed = step_of(again_out, "resume");
  ASSERT_EQ(resumed, std::optional<std::string>(R"({"state":"started"})"));
  ASSERT_TRUE(service.wait_for([&](const auto& seen) {
    return settled(seen, 3) && missing_turns(seen).empty();
  }, 180s)) << describe(service.seen());
  std::ofstream(home / "end") << "end";
  auto ended = step_of(again_out, "ended");
  EXPECT_TRUE(ended.has_value());
  EXPECT_EQ(again.wait(60s), std::optional<int>(0));

  // Every buffered turn arrived after the restart, from the buffer; no number is missing.
  const auto seen = service.seen();
  std::printf("%s", describe(seen).c_str());
  EXPECT_GE(left.size(), 2u);
  for (auto n : left) {
    ASSERT_TRUE(seen.turns.contains(n)) << "turn " << n;
    const auto& turn = seen.turns.at(n);
    EXPECT_TRUE(turn.ended) << "turn " << n;
    EXPECT_EQ(turn.origin, "buffer") << "turn " << n;
    EXPECT_GT(turn.connections.back(), before_kill.live_connections) << "turn " << n << " came before the restart";
  }
  EXPECT_EQ(missing_turns(seen), std::vector<std::uint64_t>{});
  expect_every_phrase(seen);
  EXPECT_EQ(seen.closes.size(), 1u);
}

}  // namespace
}  // namespace tesk::e2e
