/*
 * Keeps a session's recorded audio packets on disk, one file per turn and channel, and reads them
 * back. On the way out packets are grouped into blocks, prefixed with a digest, sealed and framed
 * with a plain header; reading walks the same steps backwards and checks each one. A small JSON
 * record in the session's folder ties the files to an organization, session and epoch, and
 * leftover turns are listed only when that record reads correctly. The record therefore goes to
 * disk before the turn file, and appending works only on a file that was created earlier. File
 * system calls used for writing go through one process-wide table, so tests can make them fail.
 */
#include "core/src/buffer.hpp"
#include "core/src/buffer_sweep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/src/durable_file.hpp"
#include "base/src/json.hpp"
#include "base/src/line_file.hpp"

namespace tesk::buffer {
namespace fs = std::filesystem;

namespace {

// Opens each turn file and is compared whole, last byte included. Changing any byte makes the
// reader and the append path refuse files already on disk with AnotherMark.
constexpr std::array<std::uint8_t, 8> mark = {'T', 'E', 'S', 'K', 'B', 'U', 'F', 0x02};
// Two little-endian 32-bit numbers in front of each sealed block: its sample count, then the
// length of its sealed bytes.
constexpr std::size_t header_size = 8;
constexpr std::size_t digest_size = 32;
// The writer fills blocks up to this count, and the reader refuses a block that holds more. 23
// packets in one call become blocks of 10, 10 and 3. A later append starts a new block, so short
// blocks can also stand in the middle of a file.
constexpr std::size_t packets_per_block = 10;
// Limit on the sum over one block, not on one packet: ten packets may average 1600 samples each.
constexpr std::uint32_t most_block_samples = 16000;
// The smallest plain block is already this long: 32 bytes of digest, 4 of packet header and 1 of
// packet data.
constexpr std::uint32_t least_sealed = 37;
// The largest plain block takes 32 + 10 × (4 + 65535) = 655422 bytes, so this limit leaves room
// for what sealing adds. It also bounds the length a damaged header can claim.
constexpr std::uint32_t most_sealed = 720958;

// ---------------------------------------------------------------- bytes

void put_u16(Bytes& out, std::uint16_t v) {
  // Low byte first whatever the machine's own order, so 0x1234 is stored as 34 12. get_u16 relies
  // on the same order.
  out.push_back(static_cast<std::uint8_t>(v & 0xff));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>((v >> (8 * i)) & 0xff));
}
// Needs two readable bytes at p; the callers check the remaining length first.
std::uint16_t get_u16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (static_cast<std::uint16_t>(p[1]) << 8));
}
std::uint32_t get_u32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Gives nothing when the library call fails or reports another length. The writer then refuses to
// seal, and the reader treats the block as a digest mismatch.
std::optional<std::array<std::uint8_t, digest_size>> sha256(std::span<const std::uint8_t> bytes) {
  std::array<std::uint8_t, digest_size> out{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != digest_size) {
    return std::nullopt;
  }
  return out;
}

// Decodes each sequence instead of only checking its shape, so that overlong forms, surrogates and
// values past 0x10ffff are refused as well. Empty text is valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // The number of continuation bytes that must follow the lead byte; it also selects the
    // smallest code point allowed for that length.
    std::size_t more;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      more = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      more = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      more = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The remaining size counts the lead byte too, hence `<=`: a two-byte character needs 2 bytes
    // left, and with only 1 left the test 1 <= 1 refuses it.
    if (s.size() - i <= more) return false;
    for (std::size_t k = 1; k <= more; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    // The bytes C0 80 decode to 0, which is below 0x80 for a two-byte form, so they are refused as
    // overlong.
    if (cp < least[more] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += more + 1;
  }
  return true;
}

// ---------------------------------------------------------------- files

IoError errno_error() { return system_error_of_errno(errno); }

// Made on first use and shared by the whole process. An entry that is empty means the real system
// call is used.
testing::FileCalls& file_calls() {
  static testing::FileCalls calls;
  return calls;
}

ssize_t write_some(int fd, const void* data, std::size_t size) {
  if (auto& w = file_calls().write) return static_cast<ssize_t>(w(fd, data, size));
  return ::write(fd, data, size);
}

int truncate_to(int fd, off_t length) {
  if (auto& t = file_calls().truncate) return t(fd, static_cast<long>(length));
  return ::ftruncate(fd, length);
}

int data_sync(int fd) {
  if (auto& d = file_calls().datasync) return d(fd);
  return ::fdatasync(fd);
}

int full_sync(int fd) {
  if (auto& f = file_calls().fsync) return f(fd);
  return ::fsync(fd);
}

int rename_over(const fs::path& from, const fs::path& to) {
  if (auto& r = file_calls().rename) return r(from.c_str(), to.c_str());
  return ::rename(from.c_str(), to.c_str());
}

// Flushes a folder's entries (a rename, a new file) to the disk. A folder
// that cannot be opened or flushed is left as it is: the file system keeps
// its own order then, and the data of the files is already on the disk.
void sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  (void)full_sync(dir);
  ::close(dir);
}

// A view, not a copy: the bytes must outlive the text.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// errno is read directly after the failed write; a call put in between could replace the reason.
IoResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  if (line_file::write_all(fd, as_text(bytes), file_calls().write)) return {};
  return std::unexpected(errno_error());
}

// Passes a failed close on to the caller, so that a write is not reported as done when closing
// gave an error.
IoResult<void> close_now(line_file::Fd& fd) {
  if (auto closed = fd.close(); !closed) return std::unexpected(system_error(closed.error()));
  return {};
}

// Writes the bytes as the file's whole content (created or truncated). When
// `undo` is set, a file that was opened but not written whole is deleted.
IoResult<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes, bool undo) {
  // O_TRUNC empties an existing file at once, before any new byte is written. That is why the
  // record is written under another name and then renamed. Mode 0600 gives a new file to the user
  // alone.
  line_file::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.fd < 0) return std::unexpected(errno_error());
  auto written = write_all(fd.fd, bytes);
  // The bytes reach the disk before the file counts as written: a rename
  // over the old record or a power cut later never finds it empty.
  if (written && data_sync(fd.fd) != 0) written = std::unexpected(errno_error());
  if (written) written = close_now(fd);
  // The first error stays in `written`, whatever closing and deleting give. A failure to open has
  // returned earlier, so a file this call could not open is not deleted.
  if (!written && undo) {
    (void)fd.close();
    ::unlink(path.c_str());
  }
  return written;
}

IoResult<std::string> read_file(const fs::path& path) {
  auto text = line_file::read_whole(path);
  if (!text) return std::unexpected(system_error(text.error()));
  return std::move(*text);
}

// ---------------------------------------------------------------- blocks

struct BlockAt {
  std::size_t offset;  // of the sealed bytes
  // Taken from the plain header, so it counts as a claim until the opened block's packets add up
  // to it.
  std::uint32_t samples;
  std::uint32_t sealed_length;
};

// The packets of one opened block, verified against its header.
IoResult<Packets> packets_of_block(std::span<const std::uint8_t> plain, std::uint32_t header_samples) {
  // The plain bytes are a 32-byte digest followed by the packets, each as samples, length and
  // data. The digest covers all that follows it and is checked before any packet is parsed.
  if (plain.size() < digest_size) return std::unexpected(made(Fault::NoDigest));
  auto payload = plain.subspan(digest_size);
  auto digest = sha256(payload);
  if (!digest || !std::equal(digest->begin(), digest->end(), plain.begin())) {
    return std::unexpected(made(Fault::DigestMismatch));
  }
  Packets packets;
  std::uint64_t sum = 0;
  std::size_t at = 0;
  while (at < payload.size()) {
    if (payload.size() - at < 4) return std::unexpected(made(Fault::PacketsDoNotParse));
    std::uint16_t samples = get_u16(payload.data() + at);
    std::uint16_t length = get_u16(payload.data() + at + 2);
    at += 4;
    // `at` never passes the end, so the subtraction cannot wrap. Zero samples or zero length is
    // refused, matching what records_of refuses to write.
    if (length > payload.size() - at || samples == 0 || length == 0) {
      return std::unexpected(made(Fault::PacketsDoNotParse));
    }
    Packet p;
    p.samples = samples;
    p.bytes.assign(payload.begin() + at, payload.begin() + at + length);
    packets.push_back(std::move(p));
    sum += samples;
    at += length;
  }
  // An empty payload with a correct digest gets this far with no packets and is refused here.
  if (packets.empty() || packets.size() > packets_per_block) return std::unexpected(made(Fault::AnotherPacketCount));
  // The header lies outside the sealed bytes, so this comparison is what ties its sample count to
  // the content.
  if (sum != header_samples) return std::unexpected(made(Fault::AnotherSampleCount));
  return packets;
}

// The whole reader over a file's bytes.
IoResult<Packets> packets_of_file(std::span<const std::uint8_t> file, std::size_t start,
                                  std::optional<std::size_t> end) {
  if (file.size() < mark.size()) return std::unexpected(made(Fault::NoMark));
  if (!std::equal(mark.begin(), mark.end(), file.begin())) return std::unexpected(made(Fault::AnotherMark));

  // Works in two passes: first the headers of the whole file are walked, then blocks are opened.
  // An impossible header anywhere therefore fails the read, even when the wanted range lies before
  // it.
  std::vector<BlockAt> blocks;
  std::size_t at = mark.size();
  // `at` stays within the file, so the difference cannot wrap. Fewer than 8 bytes at the end
  // cannot hold a header and are ignored as a torn tail.
  while (file.size() - at >= header_size) {
    std::uint32_t samples = get_u32(file.data() + at);
    std::uint32_t sealed_length = get_u32(file.data() + at + 4);
    if (samples < 1 || samples > most_block_samples || sealed_length < least_sealed || sealed_length > most_sealed) {
      return std::unexpected(made(Fault::ImpossibleHeader));
    }
    if (file.size() - at - header_size < sealed_length) break;  // a write cut short
    blocks.push_back({at + header_size, samples, sealed_length});
    at += header_size + sealed_length;
  }

  Packets kept;
  std::size_t before = 0;  // packets in the blocks before the current one
  for (const auto& block : blocks) {
    // Headers carry no packet count, so blocks before `start` must be opened to number the
    // packets; only those from `end` on can be skipped. With blocks of 10, 10 and 3 and the range
    // 12 to 15, the first two are opened, indexes 12, 13 and 14 are kept, and the third stays
    // closed.
    if (end && before >= *end) break;
    auto plain = open_block(file.subspan(block.offset, block.sealed_length));
    if (!plain) {
      // Only InvalidData means that the block itself did not open. Other errors pass through
      // unchanged, so the caller can tell them apart from a damaged file.
      if (plain.error().kind == IoKind::InvalidData) return std::unexpected(made(Fault::DidNotUnseal));
      return std::unexpected(plain.error());
    }
    auto packets = packets_of_block(*plain, block.samples);
    if (!packets) return std::unexpected(packets.error());
    for (std::size_t i = 0; i < packets->size(); ++i) {
      std::size_t index = before + i;
      if (index >= start && (!end || index < *end)) kept.push_back(std::move((*packets)[i]));
    }
    before += packets->size();
  }
  if (end) {
    // A bounded range is all or nothing: asking for 12 to 15 in a file of 13 packets fails with
    // ShortRange instead of giving one packet. Without an end, whatever whole blocks hold is the
    // answer, even none.
    std::size_t wanted = *end > start ? *end - start : 0;
    if (kept.size() != wanted) return std::unexpected(made(Fault::ShortRange));
  }
  return kept;
}

// "<digits>-<channel>.pcm" with a turn number that fits 64 bits and is not 0.
struct TurnName {
  std::uint64_t turn;
  Channel channel;
};
// Splits at the last dot and the first dash, so "12-rep.pcm" gives turn 12 and the rep channel.
// Any other name gives nothing, which lets the listing pass over the record and foreign files.
std::optional<TurnName> turn_of_name(std::string_view name) {
  if (!valid_utf8(name)) return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || name.substr(dot + 1) != "pcm") return std::nullopt;
  auto stem = name.substr(0, dot);
  auto dash = stem.find('-');
  if (dash == std::string_view::npos || dash == 0) return std::nullopt;
  auto digits = stem.substr(0, dash);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto channel = channel_named(stem.substr(dash + 1));
  if (!channel) return std::nullopt;
  std::uint64_t turn = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), turn);
  // from_chars reports a number beyond 64 bits as an error instead of wrapping, so a turn of
  // 18446744073709551616 is refused.
  if (ec != std::errc() || ptr != digits.data() + digits.size() || turn == 0) return std::nullopt;
  return TurnName{turn, *channel};
}

}  // namespace

// ---------------------------------------------------------------- names

bool is_folder_name(std::string_view id) {
  // The id becomes one folder name under the root. The permitted characters include neither a dot
  // nor a slash, so a valid id cannot name a parent folder or a nested path.
  if (id.size() != 22) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// These texts must stay the ones channel_text gives; otherwise files named by turn_file_name would
// not be recognised in a later listing.
std::optional<Channel> channel_named(std::string_view text) {
  if (text == "rep") return Channel::Rep;
  if (text == "counterpart") return Channel::Counterpart;
  return std::nullopt;
}

std::string_view channel_text(Channel channel) { return capture::text_of(channel); }

std::string turn_file_name(std::uint64_t turn, Channel channel) {
  std::string name = std::to_string(turn);
  name += '-';
  name += channel_text(channel);
  name += ".pcm";
  return name;
}

// ---------------------------------------------------------------- record

IoResult<std::string> record_text(const SessionRecord& record) {
  // The ordered object writes the keys in the order they are set here. record_from_text expects
  // exactly these four, so a key added here must be added there too.
  nlohmann::ordered_json value = nlohmann::ordered_json::object();
  value["organization_id"] = record.organization_id;
  value["session_id"] = record.session_id;
  value["epoch"] = record.epoch;
  value["deadline_ms"] = record.deadline_ms;
  try {
    // The strict handler throws on text that is not UTF-8: such a record is
    // refused rather than written altered.
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::json::exception&) {
    return std::unexpected(made(Fault::RecordNotSerialized));
  }
}

std::optional<SessionRecord> record_from_text(std::string_view text, std::string_view session_id) {
  auto parsed = json::parse_strict(text);
  // Four members in total and all four names found below means that no unknown key is present.
  if (!parsed || !parsed->is_object() || parsed->size() != 4) return std::nullopt;
  const auto& v = *parsed;
  auto org = v.find("organization_id");
  auto sid = v.find("session_id");
  auto epoch = v.find("epoch");
  auto deadline = v.find("deadline_ms");
  if (org == v.end() || sid == v.end() || epoch == v.end() || deadline == v.end()) return std::nullopt;
  // Only unsigned integers pass, so a negative number or a fraction is refused before get could
  // convert it.
  if (!org->is_string() || !sid->is_string() || !epoch->is_number_unsigned() || !deadline->is_number_unsigned()) {
    return std::nullopt;
  }
  SessionRecord record;
  record.organization_id = org->get<std::string>();
  record.session_id = sid->get<std::string>();
  auto e = epoch->get<std::uint64_t>();
  // Checked before narrowing: 4294967296 would otherwise turn into epoch 0.
  if (e > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  record.epoch = static_cast<std::uint32_t>(e);
  record.deadline_ms = deadline->get<std::uint64_t>();
  // The record must name the session it was looked up for, so one copied from another session's
  // folder is not accepted.
  if (record.session_id != session_id || record.organization_id.empty()) return std::nullopt;
  return record;
}

// A missing, unreadable or malformed record all give nothing; callers cannot tell these cases
// apart.
std::optional<SessionRecord> read_record(const fs::path& folder, std::string_view session_id) {
  // An id that names no folder has no record, wherever the caller looks.
  if (!is_folder_name(session_id)) return std::nullopt;
  auto bytes = read_file(folder / record_name);
  if (!bytes) return std::nullopt;
  return record_from_text(*bytes, session_id);
}

std::optional<SessionRecord> record_of(const fs::path& root, std::string_view session_id) {
  // Checked before the join, so text that is not a plain folder name is never made into a path.
  if (!is_folder_name(session_id)) return std::nullopt;
  return read_record(root / session_id, session_id);
}

// ---------------------------------------------------------------- listing

std::vector<LeftTurn> left_turns(const fs::path& root, std::string_view session_id) {
  // An empty list stands for a bad id, an absent or refused record, a folder that cannot be
  // opened, or simply no turns.
  std::vector<LeftTurn> turns;
  if (!is_folder_name(session_id)) return turns;
  const fs::path folder = root / session_id;
  auto record = read_record(folder, session_id);
  if (!record) return turns;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return turns;
  std::vector<std::pair<TurnName, fs::path>> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error during the walk ends it, and the turns found up to then are still reported.
    if (ec) break;
    std::error_code type_ec;
    // symlink_status looks at the entry itself, so a symbolic link with a turn's name is skipped
    // and not followed.
    auto status = it->symlink_status(type_ec);
    if (type_ec || status.type() != fs::file_type::regular) continue;
    auto name = turn_of_name(it->path().filename().native());
    if (!name) continue;
    found.emplace_back(*name, it->path());
  }
  for (auto& [name, path] : found) {
    LeftTurn left;
    left.turn = name.turn;
    left.channel = name.channel;
    left.epoch = record->epoch;
    // Reads and opens the whole file to count packets and samples. A file that fails is still
    // listed, with its error in place of the counts, so the caller learns that the turn exists.
    auto packets = packets_in(path, 0, std::nullopt);
    if (packets) {
      left.packets = packets->size();
      std::uint64_t sum = 0;
      for (const auto& p : *packets) sum += p.samples;
      left.samples = sum;
    } else {
      left.error = packets.error();
    }
    turns.push_back(std::move(left));
  }
  // Orders by turn number only. The channels of one turn keep the order in which the folder listed
  // them, which is not fixed.
  std::stable_sort(turns.begin(), turns.end(), [](const LeftTurn& a, const LeftTurn& b) { return a.turn < b.turn; });
  return turns;
}

// Turns whose files do not read count as well: with turn 3 readable and turn 7 damaged the answer
// is 7. Nothing is returned when no turn is listed.
std::optional<std::uint64_t> highest_left(const fs::path& root, std::string_view session_id) {
  std::optional<std::uint64_t> highest;
  for (const auto& left : left_turns(root, session_id)) {
    if (!highest || left.turn > *highest) highest = left.turn;
  }
  return highest;
}

// ---------------------------------------------------------------- writer

IoResult<Bytes> records_of(std::span<const Packet> packets) {
  // Turns packets into framed blocks without the file mark, ready to follow existing blocks. One
  // refused packet or failed seal drops the whole result, so no part of it reaches a file. No
  // packets give empty bytes.
  Bytes out;
  for (std::size_t first = 0; first < packets.size(); first += packets_per_block) {
    auto chunk = packets.subspan(first, std::min(packets_per_block, packets.size() - first));
    // Starts with 32 placeholder bytes; the digest can be computed only once the packets are in,
    // and is then copied over them.
    Bytes plain(digest_size);
    std::uint64_t samples = 0;
    for (const auto& p : chunk) {
      // A packet the reader would refuse would make the whole file unreadable.
      if (p.bytes.empty() || p.bytes.size() > std::numeric_limits<std::uint16_t>::max() || p.samples == 0) {
        return std::unexpected(made(Fault::PacketDoesNotFit));
      }
      put_u16(plain, p.samples);
      put_u16(plain, static_cast<std::uint16_t>(p.bytes.size()));
      plain.insert(plain.end(), p.bytes.begin(), p.bytes.end());
      samples += p.samples;
    }
    auto digest = sha256(std::span<const std::uint8_t>(plain).subspan(digest_size));
    if (!digest) return std::unexpected(made(Fault::NotSealed));
    std::copy(digest->begin(), digest->end(), plain.begin());
    auto sealed = seal_block(plain);
    if (!sealed) return std::unexpected(sealed.error());
    // Applies the reader's own header limits before anything is written. Ten packets of 1600
    // samples make 16000 and pass; one sample more is refused here instead of making the file
    // unreadable later.
    if (sealed->size() < least_sealed || sealed->size() > most_sealed || samples < 1 || samples > most_block_samples) {
      return std::unexpected(made(Fault::ImpossibleSealedSize));
    }
    put_u32(out, static_cast<std::uint32_t>(samples));
    put_u32(out, static_cast<std::uint32_t>(sealed->size()));
    out.insert(out.end(), sealed->begin(), sealed->end());
  }
  return out;
}

// With no packets the result is the mark alone, which the reader accepts as a file of zero
// packets.
IoResult<Bytes> turn_bytes(std::span<const Packet> packets) {
  auto blocks = records_of(packets);
  if (!blocks) return std::unexpected(blocks.error());
  Bytes out(mark.begin(), mark.end());
  out.insert(out.end(), blocks->begin(), blocks->end());
  return out;
}

// ---------------------------------------------------------------- reader

IoResult<Packets> packets_in(const fs::path& path, std::size_t start, std::optional<std::size_t> end) {
  // The whole file is loaded whatever range is asked for; the range only limits which blocks are
  // opened and which packets are kept.
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());
  return packets_of_file(std::span(reinterpret_cast<const std::uint8_t*>(file->data()), file->size()), start, end);
}

// Turns "not found" into success, so deleting something already deleted is no error. Other
// failures stay as they are.
IoResult<void> gone(IoResult<void> result) {
  if (!result && result.error().kind == IoKind::NotFound) return {};
  return result;
}

// ---------------------------------------------------------------- session folder

SessionBuffer::SessionBuffer(fs::path folder, std::string organization_id, std::string session_id,
                             std::uint32_t epoch)
    : folder_(std::move(folder)),
      organization_id_(std::move(organization_id)),
      session_id_(std::move(session_id)),
      epoch_(epoch) {}

std::optional<SessionBuffer> SessionBuffer::of(fs::path root, std::string organization_id, std::string session_id,
                                               std::uint32_t epoch) {
  if (!is_folder_name(session_id)) return std::nullopt;
  // session_id is used for the path here, before the next line moves it away.
  fs::path folder = std::move(root) / session_id;
  return SessionBuffer(std::move(folder), std::move(organization_id), std::move(session_id), epoch);
}

fs::path SessionBuffer::file_of(std::uint64_t turn, Channel channel) const {
  return folder_ / turn_file_name(turn, channel);
}

// Writes the session's record anew, with this call's deadline, and then the turn file. A turn file
// that already exists is replaced, so adding packets to a turn is append's work.
IoResult<void> SessionBuffer::create(std::uint64_t turn, Channel channel, std::span<const Packet> packets,
                                     std::uint64_t deadline_ms) const {
  // Built before the disk is touched: packets that do not fit leave no folder, record or file
  // behind.
  auto bytes = turn_bytes(packets);
  if (!bytes) return std::unexpected(bytes.error());

  std::error_code ec;
  ec = make_private_folders(folder_);  // the user's alone at each level made
  if (ec) return std::unexpected(system_error(ec));

  auto text = record_text(SessionRecord{organization_id_, session_id_, epoch_, deadline_ms});
  if (!text) return std::unexpected(text.error());
  // Written beside the real record and renamed over it, so a reader finds either the old record or
  // the new one whole. A leftover from a failed write is harmless to the next call, which
  // truncates it.
  const fs::path next = folder_ / next_record_name;
  auto written = write_file(next, std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), false);
  if (!written) return written;
  if (rename_over(next, folder_ / record_name) != 0) return std::unexpected(errno_error());
  // The rename is flushed before the turn file is made, because a turn without a readable record
  // would not be listed.
  sync_folder(folder_);

  // A turn file written only in part is deleted, so that no stray half of a
  // turn the caller keeps in memory is found again later.
  auto turn_written = write_file(file_of(turn, channel), *bytes, true);
  if (!turn_written) return turn_written;
  // The new file's entry, and the folder's own entry in the root when the
  // folder is new.
  sync_folder(folder_);
  sync_folder(folder_.parent_path());
  return turn_written;
}

namespace {

// Where the whole blocks of an open turn file end: a block cut short and any
// bytes after the last whole block are a torn tail that the reader ignores.
// A file the reader would refuse is refused here too.
IoResult<off_t> end_of_whole_blocks(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error());
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::array<std::uint8_t, header_size> head{};
  // Fills `head` from the given offset. Mark and header are both 8 bytes, so either fits; a larger
  // n would overrun the array. An interrupted read is repeated, and an unexpected end of file,
  // possible if it shrank after the size was taken, is an error.
  auto read_at = [&](std::uint64_t offset, std::size_t n) -> IoResult<void> {
    std::size_t done = 0;
    while (done < n) {
      ssize_t got = ::pread(fd, head.data() + done, n - done, static_cast<off_t>(offset + done));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return std::unexpected(errno_error());
      if (got == 0) return std::unexpected(made(Fault::NoMark));
      done += static_cast<std::size_t>(got);
    }
    return {};
  };
  if (size < mark.size()) return std::unexpected(made(Fault::NoMark));
  if (auto r = read_at(0, mark.size()); !r) return std::unexpected(r.error());
  if (!std::equal(mark.begin(), mark.end(), head.begin())) return std::unexpected(made(Fault::AnotherMark));
  std::uint64_t at = mark.size();
  // Only headers are read; sealed bytes are stepped over unopened. After the mark at 8, two blocks
  // with 100 sealed bytes move the end to 116 and 224. If a third header promises 100 bytes but 50
  // follow, the walk stops and 224 is returned.
  while (size - at >= header_size) {
    if (auto r = read_at(at, header_size); !r) return std::unexpected(r.error());
    const std::uint32_t samples = get_u32(head.data());
    const std::uint32_t sealed_length = get_u32(head.data() + 4);
    if (samples < 1 || samples > most_block_samples || sealed_length < least_sealed || sealed_length > most_sealed) {
      return std::unexpected(made(Fault::ImpossibleHeader));
    }
    if (size - at - header_size < sealed_length) break;
    at += header_size + sealed_length;
  }
  return static_cast<off_t>(at);
}

}  // namespace

// Adds packets as new blocks; an existing short last block is not filled up. No lock is taken
// here, so appends to the same turn and channel must not overlap: one could cut off what the other
// is writing.
IoResult<void> SessionBuffer::append(std::uint64_t turn, Channel channel, std::span<const Packet> packets) const {
  const fs::path path = file_of(turn, channel);
  // No O_CREAT: the file must come from create, which writes its mark and the record. Reading is
  // needed to find the last whole block, and O_APPEND puts the writes at the end left after the
  // cut.
  line_file::Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC));
  if (fd.fd < 0) return std::unexpected(errno_error());
  auto bytes = records_of(packets);
  if (!bytes) return std::unexpected(bytes.error());
  // With nothing to add the file must still exist, but its content is not checked.
  if (bytes->empty()) return close_now(fd);
  // New blocks go after the last whole one: a torn tail left by an earlier
  // failure would otherwise swallow them and make the whole file unreadable.
  auto boundary = end_of_whole_blocks(fd.fd);
  if (!boundary) return std::unexpected(boundary.error());
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::unexpected(errno_error());
  if (st.st_size > *boundary && truncate_to(fd.fd, *boundary) != 0) return std::unexpected(errno_error());
  auto written = write_all(fd.fd, *bytes);
  if (!written) {
    // Undo a partial block so that later appends still land on a block
    // boundary; the file keeps every block it had. When the undo fails too,
    // the next append cuts the torn tail first.
    (void)truncate_to(fd.fd, *boundary);
    return written;
  }
  // Appended blocks count once they are on the disk; ones that may not be
  // are cut off as a failed write's are.
  if (data_sync(fd.fd) != 0) {
    // The reason is saved before truncating, since that call may change errno.
    IoResult<void> failed = std::unexpected(errno_error());
    (void)truncate_to(fd.fd, *boundary);
    return failed;
  }
  return close_now(fd);
}

IoResult<Packets> SessionBuffer::read(std::uint64_t turn, Channel channel, std::size_t start,
                                      std::size_t count) const {
  // Keeps start + count from wrapping: with start 5, a count of the maximum less 4 would add up to
  // 0 and look like an empty range.
  if (count > std::numeric_limits<std::size_t>::max() - start) return std::unexpected(made(Fault::ShortRange));
  return packets_in(file_of(turn, channel), start, start + count);
}

// With no end given, a torn last block is left out without an error, and the caller gets the whole
// blocks before it.
IoResult<Packets> SessionBuffer::read_all(std::uint64_t turn, Channel channel) const {
  return packets_in(file_of(turn, channel), 0, std::nullopt);
}

// A file that is already gone counts as removed. The session's record and folder stay.
IoResult<void> SessionBuffer::remove(std::uint64_t turn, Channel channel) const {
  if (::unlink(file_of(turn, channel).c_str()) != 0) return gone(std::unexpected(errno_error()));
  return {};
}

IoResult<void> SessionBuffer::remove_folder() const {
  // Walks relative to each opened folder and never through a symbolic link.
  return delete_tree(folder_);
}

namespace testing {
// Replaces the whole table for the process, so entries left empty go back to the real calls. The
// table is read without a lock; set it while no other thread is using the buffer.
void set_file_calls(FileCalls calls) { file_calls() = std::move(calls); }
}  // namespace testing

}  // namespace tesk::buffer
