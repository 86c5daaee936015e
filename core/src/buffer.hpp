// The session buffer on disk: one folder per session under the buffer root,
// holding the session record "session.json" and one sealed turn file per
// buffered turn.
//
// Turn file "<turn>-<channel>.pcm" (it holds sealed Opus packets, not samples),
// all integers little-endian:
//   mark   "TESKBUF" 0x02
//   blocks [u32 samples 1..16000][u32 sealed length 37..720958][sealed block]
// A sealed block opens to SHA-256(payload) followed by the payload: 1 to 10
// packets, each [u16 samples != 0][u16 length != 0][bytes]. A file only grows;
// a block cut short by an interrupted write is ignored with what follows it.
//
// Every operation is a plain blocking call on the file system; the module
// keeps no state besides the key cache of buffer_key.hpp.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/src/channel.hpp"
#include "core/src/buffer_key.hpp"
#include "core/src/wire_audio.hpp"

namespace tesk::buffer {

using Channel = capture::Channel;
using Packet = wire_audio::Packet;
using Packets = std::vector<Packet>;

inline constexpr std::string_view record_name = "session.json";
inline constexpr std::string_view next_record_name = "session.json.next";

// 22 bytes, each an ASCII letter, digit, "-" or "_". Only such an id names a
// folder.
bool is_folder_name(std::string_view session_id);

// "rep" and "counterpart"; any other text (letter case counts) gives nothing.
std::optional<Channel> channel_named(std::string_view text);
std::string_view channel_text(Channel channel);

// The name of a turn's file: "<turn>-<channel>.pcm".
std::string turn_file_name(std::uint64_t turn, Channel channel);

// The content of "session.json", written compact with the keys in this order.
struct SessionRecord {
  std::string organization_id;
  std::string session_id;
  std::uint32_t epoch = 0;
  std::uint64_t deadline_ms = 0;  // wall-clock ms since the Unix epoch
  bool operator==(const SessionRecord&) const = default;
};

// The record's text; kind "Other" when it cannot be serialized (a text that is
// not UTF-8).
IoResult<std::string> record_text(const SessionRecord& record);
// The record of a text, read strictly: exactly the four keys, no repeats, the
// session id equal to `session_id` byte for byte, a non-empty organization.
std::optional<SessionRecord> record_from_text(std::string_view text, std::string_view session_id);

// folder/"session.json" under the rules above; nothing when it does not read.
std::optional<SessionRecord> read_record(const std::filesystem::path& folder, std::string_view session_id);
// The record of root/session_id; nothing for an id that names no folder.
std::optional<SessionRecord> record_of(const std::filesystem::path& root, std::string_view session_id);

// One turn file found in a session folder.
struct LeftTurn {
  std::uint64_t turn = 0;
  Channel channel{};
  std::uint32_t epoch = 0;                // the epoch of the folder's record
  std::optional<std::size_t> packets;     // absent when the file does not read
  std::optional<std::uint64_t> samples;   // absent when the file does not read
  // The reason the file did not read (absent when it read). A key that is not
  // available now (`IoError::key_not_available_now`) is no sign of damage.
  std::optional<IoError> error;
};

// The turn files of a session folder, sorted by turn number (equal numbers in
// listing order). Empty for an invalid id, a record that does not read or a
// folder that cannot be listed.
std::vector<LeftTurn> left_turns(const std::filesystem::path& root, std::string_view session_id);
// The highest turn number among `left_turns` (unreadable files count).
std::optional<std::uint64_t> highest_left(const std::filesystem::path& root, std::string_view session_id);

// The writer: the blocks for a list of packets, built in memory (10 packets a
// block). Nothing for an empty list.
IoResult<Bytes> records_of(std::span<const Packet> packets);
// The 8-byte mark followed by `records_of(packets)`.
IoResult<Bytes> turn_bytes(std::span<const Packet> packets);
// The reader: the packets with file-wide index in [start, end) (to the end of
// the file without an end). With an end, fewer packets than asked is
// "UnexpectedEof". Every block up to the last one needed is opened and
// verified.
IoResult<Packets> packets_in(const std::filesystem::path& path, std::size_t start,
                             std::optional<std::size_t> end);

// A failure of kind "NotFound" becomes success; everything else passes.
IoResult<void> gone(IoResult<void> result);

// One session's folder as the turn task uses it.
class SessionBuffer {
 public:
  // Nothing when the session id names no folder; touches no file.
  static std::optional<SessionBuffer> of(std::filesystem::path root, std::string organization_id,
                                         std::string session_id, std::uint32_t epoch);
  // The same from a session value carrying its organization id, session id
  // and epoch.
  template <class Session>
    requires requires(const Session& s) {
      { s.organization_id } -> std::convertible_to<std::string>;
      { s.session_id } -> std::convertible_to<std::string>;
      { s.epoch } -> std::convertible_to<std::uint32_t>;
    }
  static std::optional<SessionBuffer> of(std::filesystem::path root, const Session& session) {
    return of(std::move(root), std::string(session.organization_id), std::string(session.session_id),
              static_cast<std::uint32_t>(session.epoch));
  }

  const std::filesystem::path& folder() const { return folder_; }
  const std::string& organization_id() const { return organization_id_; }
  const std::string& session_id() const { return session_id_; }
  std::uint32_t epoch() const { return epoch_; }
  std::filesystem::path file_of(std::uint64_t turn, Channel channel) const;

  // Writes the turn's file anew and rewrites the record (through
  // "session.json.next" and a rename). Nothing on disk changes when the
  // packets cannot be sealed.
  IoResult<void> create(std::uint64_t turn, Channel channel, std::span<const Packet> packets,
                        std::uint64_t deadline_ms) const;
  // Appends the packets, sealed, to an existing turn file ("NotFound" when it
  // is missing; it is never created here). A failed write is undone.
  IoResult<void> append(std::uint64_t turn, Channel channel, std::span<const Packet> packets) const;
  // Packets start .. start + count - 1; "UnexpectedEof" when the range
  // overflows or the file holds fewer.
  IoResult<Packets> read(std::uint64_t turn, Channel channel, std::size_t start, std::size_t count) const;
  IoResult<Packets> read_all(std::uint64_t turn, Channel channel) const;
  // Deletes the turn's file; one already gone counts as deleted.
  IoResult<void> remove(std::uint64_t turn, Channel channel) const;
  // Deletes the session folder with everything in it, never following a
  // symbolic link. A folder already gone is "NotFound" (see `gone`).
  IoResult<void> remove_folder() const;

 private:
  SessionBuffer(std::filesystem::path folder, std::string organization_id, std::string session_id,
                std::uint32_t epoch);
  std::filesystem::path folder_;
  std::string organization_id_;
  std::string session_id_;
  std::uint32_t epoch_ = 0;
};

namespace testing {
// The file calls whose failures or order decide what a full disk or a power
// cut leaves, for tests that inject them: empty functions are the system's
// own write, ftruncate, fdatasync, fsync (of folders) and rename.
struct FileCalls {
  std::function<long(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd, long length)> truncate;
  std::function<int(int fd)> datasync;
  std::function<int(int fd)> fsync;
  std::function<int(const char* from, const char* to)> rename;
};
void set_file_calls(FileCalls calls);
}  // namespace testing

}  // namespace tesk::buffer
