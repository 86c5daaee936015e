// Held turns: the segmenters' events become numbered turns, each kept until
// the service confirms it, in memory or (offline) in its file of the session
// buffer, within the hold limits.
#include <algorithm>
#include <numeric>

#include "base/src/log.hpp"
#include "core/src/turns.hpp"

namespace tesk::turns {

using contract::TurnLossReason;
using contract::TurnOrigin;
using wire_audio::Packet;

namespace {

void warn(const std::string& message) { log::warn(target, message); }

std::size_t index_of(Channel channel) { return channel == Channel::Rep ? 0 : 1; }

std::uint64_t bytes_of(const Packets& packets) {
  std::uint64_t out = 0;
  for (const auto& p : packets) out += p.bytes.size() + wire_audio::frame_header;
  return out;
}

std::uint64_t samples_of(const Packets& packets) {
  std::uint64_t out = 0;
  for (const auto& p : packets) out += p.samples;
  return out;
}

void add_frames(Messages& out, std::uint64_t turn, std::span<const Packet> packets) {
  for (auto& frame : wire_audio::audio(turn, packets)) out.push_back(Message::frame(std::move(frame)));
}

void append(Messages& out, Messages more) {
  for (auto& m : more) out.push_back(std::move(m));
}


}  // namespace

void Turns::judge_now(Instant now) {
  if (!capture_health) return;
  auto changed = capture_health->judge(now);
  if (!changed) return;
  log::info(target, "turns: the health of the capture of the session " + live.session_id + ": target " +
                        std::string(contract::log_name(changed->target)) + ", microphone " +
                        std::string(contract::log_name(changed->microphone)));
  if (health_sink) health_sink(*changed);
}

Messages Turns::capture(capture::CaptureEvent event) {
  Messages out;
  std::optional<session::Interruption> interruption;
  if (auto* block = std::get_if<capture::event::Block>(&event)) {
    if (!capture_over && capture_health) {
      const Instant at = now();
      const bool heard = health::CaptureHealth::heard(block->samples);
      if (block->channel == Channel::Rep) {
        capture_health->microphone_block(heard, at);
      } else {
        capture_health->counterpart_block(heard, at);
      }
      judge_now(at);
    }
    auto found = segmenter_of(block->channel).push(block->samples);
    return segments(block->channel, std::move(found));
  }
  if (auto* packets = std::get_if<capture::event::Packets>(&event)) {
    if (packets->channel == Channel::Counterpart && !capture_over && capture_health) {
      const Instant at = now();
      capture_health->packets_flowing(packets->flowing, at);
      judge_now(at);
    }
    return out;
  }
  if (std::holds_alternative<capture::event::TargetEnded>(event)) {
    warn("turns: the capture lost its target");
    interruption = session::Interruption::TargetLost;
  } else if (auto* failed = std::get_if<capture::event::Failed>(&event)) {
    warn("turns: the capture of " + std::string(capture::debug_of(failed->channel)) + " failed: " + failed->detail);
    interruption = failed->channel == Channel::Rep ? session::Interruption::MicrophoneFailed
                                                   : session::Interruption::AppAudioFailed;
  }
  if (interruption) {
    if (interruption_sink) {
      auto sink = std::move(interruption_sink);
      interruption_sink = nullptr;
      sink(*interruption);
    }
    capture_over = true;
    if (stop_readers) stop_readers();
    append(out, segments(Channel::Rep, rep_segmenter.finish()));
    append(out, segments(Channel::Counterpart, counterpart_segmenter.finish()));
  }
  return out;
}

Messages Turns::segments(Channel channel, std::vector<turn::Segment> list) {
  Messages out;
  auto& current_turn = current[index_of(channel)];
  for (auto& segment : list) {
    if (auto* begin = std::get_if<turn::segment::Begin>(&segment)) {
      const std::uint64_t turn = next_turn;
      ++next_turn;
      next_turn_counter->store(next_turn);
      current_turn = turn;
      const TurnOrigin origin = files.offline ? TurnOrigin::Buffer : TurnOrigin::Live;
      auto encoder = open_encoder ? open_encoder() : wire_audio::TurnEncoder::for_the_bench(32000, false);
      Held h;
      h.epoch = live.epoch;
      h.channel = channel;
      h.origin = origin;
      if (!encoder) {
        warn("turns: the encoder of turn " + std::to_string(turn) + " did not open: " +
             std::string(encoder.error().kind()));
        held[turn] = std::move(h);
        if (auto lost = declare(turn, TurnLossReason::HoldExceeded)) out.push_back(std::move(*lost));
        continue;
      }
      auto packets = encoder->push(begin->audio);
      h.bytes = bytes_of(packets);
      h.counted = packets.size();
      h.encoder.emplace(std::move(*encoder));
      if (files.offline && write_new(turn, channel, packets)) {
        h.audio = FileAudio{packets.size(), samples_of(packets), 0, 0, false, false};
        held[turn] = std::move(h);
        files.upload_queue.push_back(turn);
      } else {
        out.push_back(turn_start(live.session_id, live.epoch, turn, channel, origin));
        add_frames(out, turn, packets);
        h.audio = MemoryAudio{std::move(packets)};
        held[turn] = std::move(h);
      }
    } else if (auto* samples = std::get_if<turn::segment::Samples>(&segment)) {
      if (!current_turn) continue;
      auto it = held.find(*current_turn);
      if (it == held.end() || it->second.lost || !it->second.encoder) continue;
      auto packets = it->second.encoder->push(samples->audio);
      append(out, more_packets(*current_turn, std::move(packets)));
    } else if (std::holds_alternative<turn::segment::Pause>(segment) ||
               std::holds_alternative<turn::segment::Resume>(segment)) {
      const bool pause = std::holds_alternative<turn::segment::Pause>(segment);
      auto eligible = [&] {
        if (!current_turn) return false;
        auto it = held.find(*current_turn);
        return it != held.end() && it->second.origin == TurnOrigin::Live && !it->second.lost && !it->second.ended &&
               std::holds_alternative<MemoryAudio>(it->second.audio);
      };
      if (!eligible()) continue;
      const std::uint64_t turn = *current_turn;
      if (pause) {
        append(out, flush(turn, false));
        if (eligible()) out.push_back(turn_eager_end(live.session_id, held[turn].epoch, turn));
      } else {
        out.push_back(turn_resumed(live.session_id, held[turn].epoch, turn));
      }
    } else if (std::holds_alternative<turn::segment::End>(segment)) {
      if (!current_turn) continue;
      const std::uint64_t turn = *current_turn;
      current_turn.reset();
      append(out, flush(turn, true));
      auto it = held.find(turn);
      if (it != held.end() && !it->second.lost) {
        it->second.ended = true;
        if (std::holds_alternative<MemoryAudio>(it->second.audio)) {
          out.push_back(turn_end(live.session_id, it->second.epoch, turn));
          highest_ended = std::max(highest_ended, turn);
        }
      }
    }
  }
  // The hold limits, also after an empty list.
  std::uint64_t in_memory = 0;
  std::uint64_t in_files = 0;
  for (const auto& [turn, h] : held) {
    if (h.lost) continue;
    if (const auto* memory = std::get_if<MemoryAudio>(&h.audio)) {
      in_memory += samples_of(memory->packets);
    } else {
      in_files += std::get<FileAudio>(h.audio).samples;
    }
  }
  std::vector<std::uint64_t> chosen;
  for (const auto& [turn, h] : held) {
    if (!h.ended || h.lost) continue;
    if (const auto* memory = std::get_if<MemoryAudio>(&h.audio)) {
      if (in_memory > memory_hold_limit) {
        chosen.push_back(turn);
        in_memory -= samples_of(memory->packets);
      }
    } else if (in_files > file_hold_limit) {
      chosen.push_back(turn);
      in_files -= std::get<FileAudio>(h.audio).samples;
    }
  }
  append(out, enforce_hold(chosen));
  return out;
}

Messages Turns::enforce_hold(const std::vector<std::uint64_t>& turns) {
  Messages out;
  for (auto turn : turns) {
    if (auto lost = declare(turn, TurnLossReason::HoldExceeded)) out.push_back(std::move(*lost));
  }
  return out;
}

Messages Turns::more_packets(std::uint64_t turn, Packets packets) {
  Messages out;
  auto it = held.find(turn);
  if (it == held.end() || it->second.lost) return out;
  Held& h = it->second;
  h.bytes += bytes_of(packets);
  h.counted += packets.size();
  if (auto* memory = std::get_if<MemoryAudio>(&h.audio)) {
    add_frames(out, turn, packets);
    for (auto& p : packets) memory->packets.push_back(std::move(p));
    return out;
  }
  return files.append(held, turn, std::move(packets), highest_ended);
}

Messages Turns::flush(std::uint64_t turn, bool ending) {
  Messages out;
  auto it = held.find(turn);
  if (it == held.end() || !it->second.encoder) return out;
  std::optional<Packet> last;
  if (ending) {
    auto encoder = std::move(*it->second.encoder);
    it->second.encoder.reset();
    last = encoder.flush();
  } else {
    last = it->second.encoder->flush();
  }
  if (last && !it->second.lost) {
    std::vector<Packet> one;
    one.push_back(std::move(*last));
    append(out, more_packets(turn, std::move(one)));
  }
  return out;
}

Messages Turns::everything_held() {
  Messages out;
  for (const auto& [turn, h] : held) {
    if (h.lost) {
      out.push_back(turns::turn_lost(live.session_id, h.epoch, turn, *h.lost));
    } else if (const auto* memory = std::get_if<MemoryAudio>(&h.audio)) {
      out.push_back(turn_start(live.session_id, h.epoch, turn, h.channel, h.origin));
      add_frames(out, turn, memory->packets);
      if (h.ended) out.push_back(turn_end(live.session_id, h.epoch, turn));
    }
  }
  return out;
}

std::optional<Message> Turns::declare(std::uint64_t turn, TurnLossReason reason) {
  return files.declare(held, turn, reason);
}

std::optional<Held> Turns::release(std::uint64_t turn) {
  auto it = held.find(turn);
  if (it == held.end()) return std::nullopt;
  Held out = std::move(it->second);
  held.erase(it);
  if (std::holds_alternative<FileAudio>(out.audio)) remove_file(turn, out.channel);
  return out;
}

void Turns::refused(contract::SessionCloseReason reason) {
  segments(Channel::Rep, rep_segmenter.finish());
  segments(Channel::Counterpart, counterpart_segmenter.finish());
  current = {};
  capture_over = true;
  close_reason = reason;
}

// ---- turns on disk ----

bool Turns::write_new(std::uint64_t turn, Channel channel, const Packets& packets) {
  return files.write_new(held, turn, channel, packets);
}

void Turns::remove_file(std::uint64_t turn, Channel channel) { files.remove_file(held, turn, channel); }

void Turns::forget_folder_when_empty() { files.forget_folder_when_empty(held); }

std::vector<std::uint64_t> Turns::on_disk() const { return files.on_disk(held); }

}  // namespace tesk::turns
