/*
 * Synthesizes a two-party conversation by adding sound onto noise-filled sample buffers.
 * `speech_like` plans who talks when and calls `talk` on one `Channel` per party, which alternates
 * `voiced` syllables with `hiss`. Both go through `add`, so overlapping sounds sum. Random draws
 * happen in a fixed sequence, so adding, dropping or reordering one changes the samples that
 * follow.
 */
#include "turn/bench/speech_like.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

namespace tesk::bench {
namespace {

constexpr double rate = 16000.0;

// A two-pole resonator: one formant.
struct Resonator {
  double a1 = 0, a2 = 0, gain = 1, y1 = 0, y2 = 0;
  // Leaves y1 and y2 alone, so a formant can be retuned mid-syllable without restarting the
  // filter. A positive bandwidth keeps r below 1 and the filter stable: 90 Hz gives r of about
  // 0.983.
  void tune(double freq, double bandwidth) {
    const double r = std::exp(-std::numbers::pi * bandwidth / rate);
    a1 = 2 * r * std::cos(2 * std::numbers::pi * freq / rate);
    a2 = -r * r;
    gain = 1 - r;
  }
  double step(double x) {
    const double y = gain * x + a1 * y1 + a2 * y2;
    y2 = y1;
    y1 = y;
    return y;
  }
};

class Channel {
 public:
  Channel(std::size_t samples, std::uint32_t seed, double pitch, double noise)
      : out_(samples, 0), rng_(seed), pitch_(pitch), noise_(noise) {}

  // Background noise everywhere first; speech is added on top.
  void background() {
    std::normal_distribution<double> n(0.0, noise_);
    // Assigns instead of adding, so it would erase any speech already laid down.
    for (auto& s : out_) s = static_cast<std::int16_t>(std::lround(n(rng_)));
  }

  // Syllables from `from` to `to` (sample positions).
  void talk(std::size_t from, std::size_t to, double loudness) {
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::size_t at = from;
    int in_word = 0;
    while (at < to) {
      const auto syllable = static_cast<std::size_t>(rate * (0.08 + 0.22 * u(rng_)));
      voiced(at, std::min(to, at + syllable), loudness * (0.6 + 0.4 * u(rng_)));
      at += syllable;
      // The limit is redrawn after each syllable and lies between 2 and 5, so a word has 2 to 5
      // syllables.
      if (++in_word >= 2 + static_cast<int>(u(rng_) * 4)) {
        in_word = 0;
        at += static_cast<std::size_t>(rate * (0.12 + 0.3 * u(rng_)));  // word gap
      } else {
        const auto consonant = static_cast<std::size_t>(rate * (0.02 + 0.08 * u(rng_)));
        hiss(at, std::min(to, at + consonant), loudness * 0.12 * u(rng_));
        at += consonant;
      }
    }
  }

  std::vector<std::int16_t> take() { return std::move(out_); }

 private:
  void add(std::size_t i, double v) {
    const double s = out_[i] + v;
    // Clamped before narrowing, so loud sums saturate instead of wrapping.
    out_[i] = static_cast<std::int16_t>(std::clamp(s, -32768.0, 32767.0));
  }

  void voiced(std::size_t from, std::size_t to, double amplitude) {
    if (from >= to || from >= out_.size()) return;
    to = std::min(to, out_.size());
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Resonator f1, f2;
    const double f1a = 300 + 500 * u(rng_), f1b = 300 + 500 * u(rng_);
    const double f2a = 900 + 1300 * u(rng_), f2b = 900 + 1300 * u(rng_);
    const double p0 = pitch_ * (0.85 + 0.3 * u(rng_)), p1 = pitch_ * (0.85 + 0.3 * u(rng_));
    // Taken after clipping to the buffer, so a shortened syllable still fades out fully; the early
    // return keeps it above zero.
    const double n = static_cast<double>(to - from);
    for (std::size_t i = from; i < to; ++i) {
      const double t = static_cast<double>(i - from) / n;
      // Retuning every 64 samples (4 ms) spares an exp and a cos per sample.
      if ((i - from) % 64 == 0) {  // formants glide over the syllable
        f1.tune(f1a + (f1b - f1a) * t, 90);
        f2.tune(f2a + (f2b - f2a) * t, 120);
      }
      phase_ += (p0 + (p1 - p0) * t) / rate;
      if (phase_ >= 1) phase_ -= 1;
      const double buzz = 2 * phase_ - 1;
      const double envelope = std::sin(std::numbers::pi * t);
      add(i, amplitude * envelope * (f1.step(buzz) * 6 + f2.step(buzz) * 3));
    }
  }

  void hiss(std::size_t from, std::size_t to, double amplitude) {
    std::normal_distribution<double> n(0.0, 1.0);
    for (std::size_t i = from; i < std::min(to, out_.size()); ++i) add(i, amplitude * n(rng_));
  }

  std::vector<std::int16_t> out_;
  std::mt19937 rng_;
  double pitch_, noise_;
  // Position in the buzz's cycle, 0 to 1, carried from one syllable to the next.
  double phase_ = 0;
};

}  // namespace

Conversation speech_like(double seconds, std::uint32_t seed) {
  const auto total = static_cast<std::size_t>(seconds * rate);
  Channel rep(total, seed, 120.0, 4.0), counterpart(total, seed ^ 0x9e3779b9u, 190.0, 2.5);
  rep.background();
  counterpart.background();

  // The schedule has its own generator, so its timing doesn't depend on how many draws the
  // channels make.
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  const auto at = [](double s) { return static_cast<std::size_t>(s * rate); };
  double t = 0.5;
  bool rep_speaks = true;
  while (t < seconds) {
    const double spurt = 1.5 + 7.0 * u(rng);
    Channel& speaker = rep_speaks ? rep : counterpart;
    Channel& listener = rep_speaks ? counterpart : rep;
    speaker.talk(at(t), at(std::min(seconds, t + spurt)), rep_speaks ? 2600.0 : 1800.0);
    if (u(rng) < 0.3) {  // a backchannel from the listener
      // May fall past the end of the audio; `talk` then gets a start beyond its end and adds
      // nothing.
      const double b = t + spurt * u(rng);
      listener.talk(at(b), at(std::min(seconds, b + 0.25 + 0.2 * u(rng))), 1200.0);
    }
    t += spurt;
    if (u(rng) < 0.15) {
      t += 0.3 + 0.9 * u(rng);  // the same party goes on after a pause
    } else {
      // Even with -0.4, t advances by at least 1.1 s per round, as a spurt lasts at least 1.5 s,
      // so the loop ends.
      t += u(rng) < 0.1 ? -0.4 : 0.2 + 1.3 * u(rng);  // hand-over, sometimes overlapping
      rep_speaks = !rep_speaks;
    }
  }
  return {rep.take(), counterpart.take()};
}

}  // namespace tesk::bench
