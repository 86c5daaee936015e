// Deterministic speech-like audio for the benchmark: a two-party
// conversation at 16 kHz, one channel per party. Each talk spurt is a run of
// syllables (a pitched buzz through two moving formants, under a syllable
// envelope), with short consonant noise and word gaps between them; the
// listening party's channel carries low background noise, now and then a
// short backchannel ("mm"), and the parties sometimes overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tesk::bench {

struct Conversation {
  std::vector<std::int16_t> rep;
  std::vector<std::int16_t> counterpart;
};

// `seconds` of audio per channel; the same seed gives the same samples.
Conversation speech_like(double seconds, std::uint32_t seed = 20251231);

}  // namespace tesk::bench
