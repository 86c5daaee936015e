// The turn task end to end: two-channel speech-like audio goes in as capture
// blocks, Opus frames come out on the loopback live endpoint (TLS with a test
// CA), beside libopus alone encoding the same audio.
//
// BM_FullSpeed: ten minutes of audio delivered as fast as the link follows:
// ten seconds at a time, the next only once the task has sent the last (a
// keep-open input behind them comes out on the link), so the unconfirmed
// audio stays far under the task's hold and every run sends the same turns.
//   cpu_per_audio_s   process CPU seconds per second of audio (the task, its
//                     TLS, and the endpoint reading it)
//   opus_per_audio_s  libopus alone on the same audio, CPU seconds per audio second
//   over_opus         the first over the second
//   over_opus_turns   the same against libopus on just the turn audio
//                     (speech_share of the whole: the same on every run)
//   turns_lost        turns the task declared lost (0 expected)
// BM_RealTimePace: the audio at its own pace, one block pair per 100 ms
// (TESK_BENCH_REALTIME_SECONDS, default 600).
//   p50_ms, p99_ms    from a block's delivery to the arrival of the frame it
//                     completed, in milliseconds
#include <benchmark/benchmark.h>
#include <opus.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "base/src/runtime.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/organization.hpp"
#include "core/src/turns_task.hpp"
#include "core/src/vault.hpp"
#include "testkit/live_endpoint.hpp"
#include "testkit/service_kit.hpp"
#include "turn/bench/speech_like.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tesk;
using Clock = std::chrono::steady_clock;

constexpr double full_seconds = 600;
constexpr std::size_t block = 1600;

double cpu_now() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class NoFollower final : public rest::SignInFollower {
 public:
  bool signed_in_now() override { return true; }
  Async<bool> changed() override { co_return false; }
};

class BenchSignIn final : public rest::SignInPort {
 public:
  BenchSignIn(const std::string& origin, const std::string& ca)
      : http_(network::HttpClientSettings{.trust = {.ca_pem = ca}, .proxy = network::direct_proxy_lookup()}),
        origin_(*url::parse(origin)) {}
  Async<std::expected<std::string, rest::TokenFailure>> fresh_id_token() override {
    std::expected<std::string, rest::TokenFailure> out = std::string("token");
    co_return out;
  }
  Async<std::expected<url::Url, rest::SettingsFailure>> service_origin() override {
    std::expected<url::Url, rest::SettingsFailure> out = origin_;
    co_return out;
  }
  Async<std::expected<environment::PageConfig, rest::SettingsFailure>> page_config() override {
    std::expected<environment::PageConfig, rest::SettingsFailure> out =
        std::unexpected(rest::SettingsFailure::Invalid);
    co_return out;
  }
  Async<void> refuse(contract::RefusalReason) override { co_return; }
  network::HttpClient http() const override { return http_; }
  std::unique_ptr<rest::SignInFollower> follow() override { return std::make_unique<NoFollower>(); }

 private:
  network::HttpClient http_;
  url::Url origin_;
};

class NoSink final : public OrganizationSink {
 public:
  void publish(const OrganizationState&) override {}
};

// A turn task connected to a fresh endpoint that confirms every ended turn.
struct Rig {
  Rig()
      : live(kit, "/organizations/org-1/sessions/live"),
        organization(std::make_shared<BenchSignIn>(kit.origin(), kit.ca_pem()), std::make_shared<NoSink>(), {},
                     runtime.executor()) {
    live.reply([](const std::string& text) -> std::vector<std::string> {
      auto j = nlohmann::json::parse(text, nullptr, false);
      if (!j.is_object() || j.value("type", "") != "turn_end") return {};
      return {R"({"type":"turn_confirmed","turn_number":)" +
              std::to_string(j["turn_number"].get<std::uint64_t>()) + "}"};
    });
    session::LiveSession s;
    s.session_id = "Bench-session-01234567";
    s.organization_id = "org-1";
    s.heartbeat_interval = 5s;
    s.inactivity_ceiling = 900s;
    s.pass_wait = 300s;
    s.capture_health_threshold = 10s;
    s.next_turn = 1;
    s.epoch = 1;
    turns::TurnTaskPorts ports{organization, network::TrustAnchors{kit.ca_pem()}, turns::TurnTimings{}};
    task.emplace(turns::TurnTask::spawn(runtime.executor(), s, std::move(ports)));
    sink = task->sink();
    task->start();
    live.wait_opened(1);
    // The task has taken the connection once its first heartbeat is out.
    live.wait_for([](const testkit::LiveEndpoint::Seen& seen) {
      for (const auto& f : seen.frames) {
        if (!f.binary && f.data.find(R"("type":"heartbeat")") != std::string::npos) return true;
      }
      return false;
    }, 20s);
  }
  // Finishes the task and waits for its end: every input before the finish
  // has been served by then.
  void finish() {
    if (finished) return;
    finished = true;
    auto finishing = task->finish();
    auto done = runtime.block_on([](turns::TurnTask::Finishing* f) -> Async<int> {
      auto receiving = with_timeout(f->done.recv(), 60s);
      co_await std::move(receiving);
      co_return 0;
    }(&finishing));
    (void)done;
  }
  ~Rig() {
    finish();
    sink.reset();
    task.reset();
  }
  bool finished = false;

  Runtime runtime{2};
  testkit::ServiceKit kit;
  testkit::LiveEndpoint live;
  OrganizationController organization;
  std::optional<turns::TurnTask> task;
  std::shared_ptr<capture::CaptureSink> sink;
};

const bench::Conversation& conversation() {
  static const bench::Conversation c = bench::speech_like(full_seconds);
  return c;
}

capture::event::Block block_of(const std::vector<std::int16_t>& audio, std::size_t index, capture::Channel channel) {
  const auto* start = audio.data() + index * block;
  return capture::event::Block{channel, std::vector<std::int16_t>(start, start + block)};
}

// libopus alone over both channels, in 100 ms frames, CPU seconds.
double opus_alone(const bench::Conversation& c) {
  int error = 0;
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_VBR(1));
  std::vector<unsigned char> out(4000);
  const double begun = cpu_now();
  for (const auto* channel : {&c.rep, &c.counterpart}) {
    for (std::size_t i = 0; i + block <= channel->size(); i += block) {
      benchmark::DoNotOptimize(opus_encode(enc, channel->data() + i, static_cast<int>(block), out.data(),
                                           static_cast<opus_int32>(out.size())));
    }
  }
  const double spent = cpu_now() - begun;
  opus_encoder_destroy(enc);
  return spent;
}

// Ten seconds of audio per pace of BM_FullSpeed.
constexpr std::size_t blocks_per_pace = 100;

// The text messages of that type.
std::size_t count_of(const std::vector<std::string>& texts, const std::string& type) {
  std::size_t n = 0;
  for (const auto& t : texts) {
    auto j = nlohmann::json::parse(t, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) ++n;
  }
  return n;
}

void install_key() {
  buffer::protection::keep_key_in(std::make_shared<MemoryVault>());
}

void BM_FullSpeed(benchmark::State& state) {
  install_key();
  const auto& c = conversation();
  const std::size_t blocks = c.rep.size() / block;
  for (auto _ : state) {
    Rig rig;
    const double begun = cpu_now();
    std::size_t looked = 0;  // frames already looked through for the keep-open
    for (std::size_t i = 0; i < blocks; ++i) {
      rig.sink->deliver(block_of(c.rep, i, capture::Channel::Rep));
      rig.sink->deliver(block_of(c.counterpart, i, capture::Channel::Counterpart));
      if ((i + 1) % blocks_per_pace == 0) {
        rig.task->keep_open();
        rig.live.wait_for([&looked](const testkit::LiveEndpoint::Seen& seen) {
          for (; looked < seen.frames.size(); ++looked) {
            const auto& f = seen.frames[looked];
            if (!f.binary && f.data.find(R"("type":"keep_open")") != std::string::npos) {
              ++looked;
              return true;
            }
          }
          return false;
        }, 60s);
      }
    }
    rig.finish();
    const double spent = cpu_now() - begun;
    const double opus = opus_alone(c);
    const double audio = static_cast<double>(blocks) * 0.1;
    state.counters["cpu_per_audio_s"] = spent / audio;
    state.counters["opus_per_audio_s"] = opus / audio;
    state.counters["over_opus"] = opus > 0 ? spent / opus : 0;
    // libopus alone on just the turn audio: its share of the whole (each
    // audio frame on the link is one 100 ms packet at most).
    std::size_t frames = 0;
    for (const auto& f : rig.live.seen().frames) frames += f.binary ? 1 : 0;
    const double share = std::min(1.0, static_cast<double>(frames) * 0.1 / (2 * audio));
    state.counters["speech_share"] = share;
    state.counters["over_opus_turns"] = opus * share > 0 ? spent / (opus * share) : 0;
    state.counters["turns_lost"] = static_cast<double>(count_of(rig.live.seen().texts(), "turn_lost"));
  }
}
BENCHMARK(BM_FullSpeed)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RealTimePace(benchmark::State& state) {
  install_key();
  double seconds = 600;
  if (const char* s = std::getenv("TESK_BENCH_REALTIME_SECONDS")) seconds = std::max(1.0, std::atof(s));
  const auto& c = conversation();
  const std::size_t blocks = std::min(c.rep.size() / block, static_cast<std::size_t>(seconds * 10));
  for (auto _ : state) {
    Rig rig;
    std::vector<Clock::time_point> delivered;
    delivered.reserve(blocks);
    const auto begun = Clock::now();
    for (std::size_t i = 0; i < blocks; ++i) {
      std::this_thread::sleep_until(begun + i * 100ms);
      delivered.push_back(Clock::now());
      rig.sink->deliver(block_of(c.rep, i, capture::Channel::Rep));
      rig.sink->deliver(block_of(c.counterpart, i, capture::Channel::Counterpart));
    }
    std::this_thread::sleep_for(200ms);
    std::vector<double> latencies;
    for (const auto& frame : rig.live.seen().frames) {
      if (!frame.binary) continue;
      auto after = std::upper_bound(delivered.begin(), delivered.end(), frame.at);
      if (after == delivered.begin()) continue;
      latencies.push_back(std::chrono::duration<double, std::milli>(frame.at - *(after - 1)).count());
    }
    std::sort(latencies.begin(), latencies.end());
    auto pick = [&](double q) {
      return latencies.empty() ? 0.0 : latencies[static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1))];
    };
    state.counters["p50_ms"] = pick(0.50);
    state.counters["p99_ms"] = pick(0.99);
    state.counters["frames"] = static_cast<double>(latencies.size());
  }
}
BENCHMARK(BM_RealTimePace)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
