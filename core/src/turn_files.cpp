#include "core/src/turn_files.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/src/log.hpp"

namespace tesk::turns {

namespace {

constexpr std::string_view log_target = "tesk_lib::turns";

std::string kind_text(const buffer::IoError& error) { return std::string(buffer::kind_name(error.kind)); }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t wall_ms(std::chrono::system_clock::time_point at) {
  const auto since = at.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}


}  // namespace

// ---------------------------------------------------------------- files

TurnFiles::TurnFiles(std::optional<buffer::SessionBuffer> buffer, std::string session_id, std::uint64_t ceiling_ms,
                     std::uint64_t pass_wait_ms, std::chrono::system_clock::time_point created)
    : last_contact(created),
      buffer_(std::move(buffer)),
      session_id_(std::move(session_id)),
      ceiling_ms_(ceiling_ms),
      pass_wait_ms_(pass_wait_ms) {}

std::uint64_t TurnFiles::deadline_ms() const {
  return saturating_add(saturating_add(wall_ms(last_contact), ceiling_ms_), pass_wait_ms_);
}

bool TurnFiles::write_new(const HeldTurns& held, std::uint64_t turn, Channel channel,
                          std::span<const Packet> packets) {
  if (!buffer_) return false;
  files_written = true;
  auto created = buffer_->create(turn, channel, packets, deadline_ms());
  if (created) return true;
  log::warn(log_target, "turns: turn " + std::to_string(turn) + " stays in memory, its file was not written: " +
                            kind_text(created.error()));
  forget_folder_when_empty(held);
  return false;
}

void TurnFiles::pass_to_buffer(HeldTurns& held) const {
  for (auto& [turn, h] : held) {
    if (!h.lost) h.origin = contract::TurnOrigin::Buffer;
  }
}

void TurnFiles::spill(HeldTurns& held) {
  for (auto& [turn, h] : held) {
    if (h.lost || h.origin != contract::TurnOrigin::Buffer || !h.in_memory()) continue;
    const Packets packets = std::get<MemoryAudio>(h.audio).packets;
    if (!write_new(held, turn, h.channel, packets)) continue;
    std::uint64_t samples = 0;
    for (const auto& p : packets) samples += p.samples;
    h.audio = FileAudio{packets.size(), samples, 0, 0, false, false};
  }
}

std::vector<std::uint64_t> TurnFiles::on_disk(const HeldTurns& held) const {
  std::vector<std::uint64_t> turns;
  for (const auto& [turn, h] : held) {
    if (!h.lost && h.in_file()) turns.push_back(turn);
  }
  return turns;
}

Messages TurnFiles::upload(HeldTurns& held, std::uint64_t& highest_ended) {
  std::size_t i = 0;
  while (i < upload_queue.size()) {
    const std::uint64_t turn = upload_queue[i];
    auto it = held.find(turn);
    if (it == held.end() || it->second.lost || !it->second.in_file() ||
        (std::get<FileAudio>(it->second.audio).connection == connection &&
         std::get<FileAudio>(it->second.audio).finished)) {
      upload_queue.erase(upload_queue.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    Held& h = it->second;
    FileAudio& file = std::get<FileAudio>(h.audio);
    // Progress made on an earlier connection does not count: the file is
    // announced again and sent from its first packet.
    const bool current = file.connection == connection;
    const std::uint64_t sent = current ? file.sent : 0;
    const bool announced = current && file.announced;
    const std::uint64_t start = std::min(file.packets, sent);
    const std::uint64_t stop = std::min(start + packets_per_step, file.packets);
    if (!h.ended && announced && start == file.packets) {
      ++i;
      continue;
    }

    Packets packets;
    if (stop > start) {
      auto read = buffer_ ? buffer_->read(turn, h.channel, start, stop - start)
                          : buffer::IoResult<Packets>(std::unexpected(buffer::made(buffer::Fault::NoVault)));
      if (!read) {
        if (read.error().key_not_available_now()) {
          // The file may well be sound: it stays queued and is read again at
          // a later step.
          if (!key_warned_) {
            log::warn(log_target, "turns: the file of turn " + std::to_string(turn) +
                                      " is kept, its key is not available now: " + kind_text(read.error()));
          }
          key_warned_ = true;
          return {};
        }
        log::warn(log_target,
                  "turns: the file of turn " + std::to_string(turn) + " does not read: " + kind_text(read.error()));
        Messages lost;
        if (auto m = declare(held, turn, contract::TurnLossReason::HoldExceeded)) lost.push_back(std::move(*m));
        return lost;
      }
      key_warned_ = false;
      packets = std::move(*read);
    }

    // Bytes are counted once per packet, however often it is sent.
    for (std::uint64_t k = start; k < stop; ++k) {
      if (k >= h.counted) h.bytes += packets[k - start].bytes.size() + wire_audio::frame_header;
    }
    h.counted = std::max(h.counted, stop);

    Messages out;
    if (!announced) out.push_back(turn_start(session_id_, h.epoch, turn, h.channel, h.origin));
    for (auto& frame : wire_audio::audio(turn, packets)) out.push_back(Message::frame(std::move(frame)));
    const bool end_due = h.ended && stop == file.packets;
    if (end_due) {
      out.push_back(turn_end(session_id_, h.epoch, turn));
      highest_ended = std::max(highest_ended, turn);
    }
    file.connection = connection;
    file.sent = stop;
    file.announced = true;
    file.finished = end_due;
    return out;
  }
  return {};
}

bool TurnFiles::has_upload(const HeldTurns& held) const {
  for (const std::uint64_t turn : upload_queue) {
    auto it = held.find(turn);
    if (it == held.end() || it->second.lost || !it->second.in_file()) continue;
    const Held& h = it->second;
    const FileAudio& file = std::get<FileAudio>(h.audio);
    const bool current = file.connection == connection;
    if (current && file.finished) continue;
    const bool announced = current && file.announced;
    const std::uint64_t sent = current ? file.sent : 0;
    if (!announced || sent < file.packets || h.ended) return true;
  }
  return false;
}

Messages TurnFiles::append(HeldTurns& held, std::uint64_t turn, Packets packets, std::uint64_t& highest_ended) {
  auto it = held.find(turn);
  if (it == held.end() || it->second.lost || !it->second.in_file() || !buffer_ || packets.empty()) return {};
  Held& h = it->second;
  FileAudio& file = std::get<FileAudio>(h.audio);
  auto appended = buffer_->append(turn, h.channel, packets);
  if (appended) {
    file.packets += packets.size();
    for (const auto& p : packets) file.samples += p.samples;
    return {};
  }
  log::warn(log_target, "turns: turn " + std::to_string(turn) + " goes back to memory, its file was not appended to: " +
                            kind_text(appended.error()));
  auto back = buffer_->read_all(turn, h.channel);
  if (!back) {
    log::warn(log_target,
              "turns: the file of turn " + std::to_string(turn) + " does not read: " + kind_text(back.error()));
    Messages lost;
    if (auto m = declare(held, turn, contract::TurnLossReason::HoldExceeded)) lost.push_back(std::move(*m));
    return lost;
  }
  auto removed = buffer_->remove(turn, h.channel);
  if (!removed) {
    log::warn(log_target,
              "turns: the file of turn " + std::to_string(turn) + " was not deleted: " + kind_text(removed.error()));
  }
  const FileAudio was = file;
  Packets all = std::move(*back);
  if (all.size() > was.packets) all.resize(static_cast<std::size_t>(was.packets));
  all.insert(all.end(), std::make_move_iterator(packets.begin()), std::make_move_iterator(packets.end()));

  Messages out;
  const bool announced = was.connection == connection && was.announced;
  std::size_t from = 0;
  if (announced) {
    from = static_cast<std::size_t>(std::min<std::uint64_t>(was.sent, all.size()));
  } else {
    out.push_back(turn_start(session_id_, h.epoch, turn, h.channel, h.origin));
  }
  for (auto& frame : wire_audio::audio(turn, std::span<const Packet>(all).subspan(from))) {
    out.push_back(Message::frame(std::move(frame)));
  }
  if (h.ended) {
    out.push_back(turn_end(session_id_, h.epoch, turn));
    highest_ended = std::max(highest_ended, turn);
  }
  h.audio = MemoryAudio{std::move(all)};
  forget_folder_when_empty(held);
  return out;
}

void TurnFiles::remove_file(const HeldTurns& held, std::uint64_t turn, Channel channel) {
  if (buffer_) {
    auto removed = buffer_->remove(turn, channel);
    if (!removed) {
      log::warn(log_target, "turns: the file of turn " + std::to_string(turn) +
                                " was not deleted: " + kind_text(removed.error()));
    }
  }
  forget_folder_when_empty(held);
}

void TurnFiles::delete_folder() {
  auto deleted = buffer::gone(buffer_->remove_folder());
  if (deleted) {
    files_written = false;
  } else {
    log::warn(log_target, "turns: the folder of the buffer was not deleted: " + kind_text(deleted.error()));
  }
}

void TurnFiles::forget_folder_when_empty(const HeldTurns& held) {
  if (files_written && buffer_ && on_disk(held).empty()) delete_folder();
}

void TurnFiles::forget_buffer(HeldTurns& held) {
  held.clear();
  upload_queue.clear();
  if (buffer_) delete_folder();
}

std::optional<Message> TurnFiles::declare(HeldTurns& held, std::uint64_t turn, contract::TurnLossReason reason) {
  auto it = held.find(turn);
  if (it == held.end() || it->second.lost) return std::nullopt;
  Held& h = it->second;
  const bool was_file = h.in_file();
  h.audio = MemoryAudio{};
  h.encoder.reset();
  h.lost = reason;
  if (was_file) remove_file(held, turn, h.channel);
  log::warn(log_target, "turns: turn " + std::to_string(turn) + " declared lost: " +
                            std::string(contract::log_name(reason)));
  return turn_lost(session_id_, h.epoch, turn, reason);
}

}  // namespace tesk::turns
