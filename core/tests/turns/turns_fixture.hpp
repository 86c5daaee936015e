// Shared pieces of the held-turn and service-message tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/session.hpp"
#include "core/src/turns.hpp"

namespace turns_test {

using namespace std::chrono_literals;
using tesk::turns::Message;
using tesk::turns::Messages;

inline constexpr const char* session_id = "Sess_ion-0123456789abc";

inline tesk::session::LiveSession live_session(std::uint64_t next_turn = 1) {
  tesk::session::LiveSession live;
  live.session_id = session_id;
  live.organization_id = "org-1";
  live.heartbeat_interval = 5s;
  live.inactivity_ceiling = 900s;
  live.pass_wait = 300s;
  live.capture_health_threshold = 10s;
  live.next_turn = next_turn;
  live.epoch = 3;
  return live;
}

// A 440 Hz tone of `count` samples, loud enough to be speech to the segmenter.
inline std::vector<std::int16_t> tone(std::size_t count, std::size_t offset = 0) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i + offset) / 16000.0));
  }
  return out;
}

// A packet of `samples` samples with `size` bytes, for the bookkeeping tests.
inline tesk::wire_audio::Packet packet(std::uint16_t samples, std::size_t size = 10) {
  tesk::wire_audio::Packet p;
  p.samples = samples;
  p.bytes.assign(size, 0x5A);
  return p;
}

// A short description of each message: a text's "type" and turn, "audio N"
// for a binary frame of turn N.
inline std::vector<std::string> kinds(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.binary) {
      std::uint64_t turn = 0;
      for (int i = 0; i < 8; ++i) turn = (turn << 8) | m.bytes[static_cast<std::size_t>(i)];
      out.push_back("audio " + std::to_string(turn));
    } else {
      auto j = nlohmann::json::parse(m.text);
      std::string line = j["type"].get<std::string>();
      if (j.contains("turn_number")) line += " " + std::to_string(j["turn_number"].get<std::uint64_t>());
      if (j.contains("channel")) line += " " + j["channel"].get<std::string>();
      if (j.contains("origin")) line += " " + j["origin"].get<std::string>();
      if (j.contains("reason")) line += " " + j["reason"].get<std::string>();
      out.push_back(line);
    }
  }
  return out;
}

// The list without its audio frames.
inline std::vector<std::string> texts_of(const Messages& messages) {
  std::vector<std::string> out;
  for (const auto& k : kinds(messages)) {
    if (!k.starts_with("audio")) out.push_back(k);
  }
  return out;
}

}  // namespace turns_test
