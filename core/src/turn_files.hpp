// Held turns on disk: the turn task's files in the session's encrypted folder
// and their paced upload.
//
// When the live connection has been down long enough, the turn task goes
// offline: every held turn is marked as coming from the buffer and the turns
// still in memory are written to their files (`spill`), oldest first; a turn
// whose file cannot be written stays in memory. When the connection opens
// again the files are announced and sent again from their first packet, ten
// packets per `upload` step, so a long backlog never crowds out live turns.
// A file's upload progress counts only for the connection it was made on.
//
// The held-turn record (`Held`, `Audio`) is the turn task's own bookkeeping
// (turns.hpp builds on it); `TurnFiles` owns the fields and operations that
// concern files, and works on the task's map of held turns. Only the turn task
// touches either. The turn messages its upload writes are the live link's
// (turns_link.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/src/buffer.hpp"
#include "core/src/contract.hpp"
#include "core/src/turns_link.hpp"
#include "core/src/wire_audio.hpp"

namespace tesk::turns {

using wire_audio::Packet;
using Packets = std::vector<Packet>;

// ---------------------------------------------------------------- held turns

struct MemoryAudio {
  Packets packets;
};

// The packets are in the turn's file. `connection`, `sent`, `announced` and
// `finished` describe the upload on connection `connection` only.
struct FileAudio {
  std::uint64_t packets = 0;
  std::uint64_t samples = 0;
  std::uint64_t connection = 0;
  std::uint64_t sent = 0;
  bool announced = false;
  bool finished = false;
  bool operator==(const FileAudio&) const = default;
};

using Audio = std::variant<MemoryAudio, FileAudio>;

// One turn kept until the service confirms it.
struct Held {
  std::optional<wire_audio::TurnEncoder> encoder;
  std::uint64_t bytes = 0;    // per packet: its length + 8
  std::uint64_t counted = 0;  // packets counted into bytes
  std::chrono::nanoseconds longest_send_wait{0};
  Audio audio;
  std::uint32_t epoch = 0;
  Channel channel = Channel::Rep;
  contract::TurnOrigin origin = contract::TurnOrigin::Live;
  bool ended = false;
  std::optional<contract::TurnLossReason> lost;

  bool in_memory() const { return std::holds_alternative<MemoryAudio>(audio); }
  bool in_file() const { return std::holds_alternative<FileAudio>(audio); }
};

// Held turns in ascending turn order.
using HeldTurns = std::map<std::uint64_t, Held>;

// ---------------------------------------------------------------- files

inline constexpr std::size_t packets_per_step = 10;

class TurnFiles {
 public:
  // `buffer` absent: nothing is ever written (every file operation is a no-op).
  // The ceiling and pass wait make each file's deadline; `created` is the
  // last contact until the first service message.
  TurnFiles(std::optional<buffer::SessionBuffer> buffer, std::string session_id, std::uint64_t ceiling_ms,
            std::uint64_t pass_wait_ms, std::chrono::system_clock::time_point created);

  // Fields the turn task's loop reads and sets.
  std::deque<std::uint64_t> upload_queue;
  std::uint64_t connection = 0;  // +1 at every opened connection
  bool offline = false;
  bool files_written = false;
  // A file of the folder could not be read for want of its key right now: the
  // folder is kept for a later try, even when no held turn is in a file.
  bool keep_folder = false;
  std::chrono::system_clock::time_point last_contact;

  const std::optional<buffer::SessionBuffer>& buffer() const { return buffer_; }

  // The deadline a new file's record carries: the last contact (ms since the
  // Unix epoch, 0 before it) + the ceiling + the pass wait, saturating.
  std::uint64_t deadline_ms() const;

  // Creates the turn's file; false (the turn stays in memory) without a
  // buffer or when the write fails.
  bool write_new(const HeldTurns& held, std::uint64_t turn, Channel channel, std::span<const Packet> packets);
  // Every held turn that is not lost comes from the buffer from now on.
  void pass_to_buffer(HeldTurns& held) const;
  // Turns not lost, from the buffer and in memory, to their files, ascending;
  // a failed write leaves that turn in memory.
  void spill(HeldTurns& held);
  // Held turns not lost in files, ascending.
  std::vector<std::uint64_t> on_disk(const HeldTurns& held) const;
  // One paced step: at most ten packets of the first queued turn that needs
  // sending. `highest_ended` rises when a "turn_end" goes out.
  Messages upload(HeldTurns& held, std::uint64_t& highest_ended);
  bool has_upload(const HeldTurns& held) const;

  // More packets of a turn in a file (the caller has counted their bytes):
  // appended to the file; nothing is sent then. When the file cannot be
  // appended to, the turn goes back to memory with everything the file held
  // and the new packets, and what the service has not had on this connection
  // is sent. A file that does not read back makes the turn lost.
  Messages append(HeldTurns& held, std::uint64_t turn, Packets packets, std::uint64_t& highest_ended);

  void remove_file(const HeldTurns& held, std::uint64_t turn, Channel channel);
  void forget_folder_when_empty(const HeldTurns& held);
  // Drops every held turn and the upload queue, then the session folder.
  void forget_buffer(HeldTurns& held);

  // Declares a held turn lost: its audio goes (and its file), it stays held
  // so its "turn_lost" is repeated after reconnects. Nothing for a turn not
  // held or already lost.
  std::optional<Message> declare(HeldTurns& held, std::uint64_t turn, contract::TurnLossReason reason);

 private:
  void delete_folder();
  std::optional<buffer::SessionBuffer> buffer_;
  std::string session_id_;
  std::uint64_t ceiling_ms_;
  std::uint64_t pass_wait_ms_;
  // A file whose key cannot be had now was warned about; cleared by the next
  // read that works.
  bool key_warned_ = false;
};

}  // namespace tesk::turns
