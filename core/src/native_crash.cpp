/*
 * Turns the newest matching crash report on disk into one queued diagnostic and remembers its
 * incident id. search drives the path: read_reports lists and loads the candidate files,
 * choose_report parses them and picks one whose image identifier equals the one passed in,
 * summarize_ips reduces its JSON to checked fields, and queue_summary enqueues them. The id is
 * then written to a small file that read_sent consults on a later start. The first step that fails
 * ends the search with a NoRecord, which report_previous_crash_as logs and returns.
 */
#include "core/src/native_crash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/src/durable_file.hpp"
#include "base/src/log.hpp"
#include "core/src/app_log.hpp"
#include "core/src/loopback.hpp"

namespace tesk::native_crash {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compared with the lstat size before a file is opened and used again as the read limit, so a
// report that grows in between is cut there.
constexpr std::uint64_t max_report_bytes = 4'000'000;
constexpr std::size_t max_reports = 64;
constexpr std::size_t max_image_bytes = 65'536;

// Has to run before another call can change errno. In read_at_most the value is built before Fd's
// destructor calls close.
std::error_code last_error() { return {errno, std::generic_category()}; }

// Owns one descriptor. Copying is deleted because two owners would close the same number twice,
// perhaps after it was handed out for another file. The -1 of a failed open is kept and not
// closed.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// At most `max` bytes of the file; nothing when it cannot be opened or read.
std::expected<std::string, std::error_code> read_at_most(const fs::path& path, std::size_t max) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (f.fd < 0) return std::unexpected(last_error());
  std::string out;
  // The buffer starts at the full limit and is cut to what arrived. read may deliver less than was
  // asked for, so the loop goes on until the limit or a 0, the end of the file; a read interrupted
  // by a signal is repeated.
  out.resize(max);
  std::size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(f.fd, out.data() + got, max - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(first, last - first + 1);
}

// Folds four bytes from the highest down, so cf fa ed fe gives 0xfeedfacf. The cast to uint8_t
// keeps a byte of 0x80 or more from being sign-extended. There is no bounds check: the caller must
// know that at + 4 bytes exist.
std::uint32_t le32(std::string_view bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

// choose_report and read_sent apply the same test, so an id that was accepted and written is also
// accepted when it is read back.
bool is_incident_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Takes integers in either of the library's two storage forms. -1 gives nothing, and so does a
// floating-point 3.0.
std::optional<std::uint64_t> non_negative(const json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

// The result points into the object and holds while that JSON stays alive and unchanged. A value
// that is not an object gives null just like an absent key, so a malformed report can be walked
// without exceptions.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> trimmed_string(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(trim(value->get_ref<const std::string&>()));
}

Time modified_of(const struct stat& st) {
  using namespace std::chrono;
  return Time(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

}  // namespace

std::string NoRecord::text() const {
  switch (kind) {
    case Kind::NotFound: return "not_found";
    case Kind::AlreadySent: return "already_sent";
    case Kind::UnreadableReports: return "unreadable_reports " + io_kind;
    case Kind::NoStart: return "no_start";
    case Kind::NoExecutable: return "no_executable";
    case Kind::UnreadableFields: return "unreadable_fields";
    case Kind::NotQueued: return "not_queued";
  }
  return "not_found";
}

// ---- The image identifier ----------------------------------------------------

std::optional<Uuid> image_uuid(std::string_view bytes) {
  if (bytes.size() > max_image_bytes) bytes = bytes.substr(0, max_image_bytes);
  // The magic number of a little-endian 64-bit Mach-O file. The length tests stand around the
  // reads: four bytes for the magic, 20 for the command count at offset 16.
  if (bytes.size() < 4 || le32(bytes, 0) != 0xfeedfacfu || bytes.size() < 20) return std::nullopt;
  const std::uint32_t commands = le32(bytes, 16);
  // Load commands follow the 32-byte header, and each begins with its type and its whole size. A
  // first command of 72 bytes therefore puts the second at 32 + 72 = 104.
  std::size_t at = 32;
  for (std::uint32_t i = 0; i < commands; ++i) {
    if (at + 8 > bytes.size()) return std::nullopt;
    const std::uint32_t type = le32(bytes, at);
    const std::uint32_t size = le32(bytes, at + 4);
    // A smaller size could not even cover the type and size words, and a size of 0 would keep the
    // walk on the same command.
    if (size < 8) return std::nullopt;
    // 0x1b is LC_UUID: 8 bytes of type and size, then the 16 of the identifier, which makes the 24
    // tested next.
    if (type == 0x1b) {
      if (size < 24 || at + 24 > bytes.size()) return std::nullopt;
      Uuid out;
      std::memcpy(out.data(), bytes.data() + at + 8, 16);
      return out;
    }
    at += size;
  }
  return std::nullopt;
}

std::optional<Uuid> own_uuid() {
  auto bytes = read_at_most("/proc/self/exe", max_image_bytes);
  if (!bytes) return std::nullopt;
  return image_uuid(*bytes);
}

// ---- Reading a crash report --------------------------------------------------

std::optional<Ips> read_ips(std::string_view text) {
  const auto feed = text.find('\n');
  if (feed == std::string_view::npos) return std::nullopt;
  // With exceptions turned off, bad JSON comes back as a discarded value, which the is_object
  // tests below reject. The trim also removes a carriage return before the line feed.
  json header = json::parse(trim(text.substr(0, feed)), nullptr, false);
  json body = json::parse(text.substr(feed + 1), nullptr, false);
  if (!header.is_object() || !body.is_object()) return std::nullopt;
  Ips out;
  // The type may be a JSON string or an integer. Both end up as text, so "309" and 309 pass the
  // same comparison in choose_report.
  if (const json* bug = member(header, "bug_type")) {
    if (bug->is_string()) {
      out.bug_type = std::string(trim(bug->get_ref<const std::string&>()));
    } else if (bug->is_number_integer()) {
      out.bug_type = bug->dump();
    }
  }
  out.incident_id = trimmed_string(member(header, "incident_id"));
  out.body = std::move(body);
  return out;
}

std::optional<Uuid> parse_uuid(std::string_view text) {
  std::string digits;
  for (char c : trim(text)) {
    if (c != '-') digits += c;
  }
  if (digits.size() != 32) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Uuid out;
  for (std::size_t i = 0; i < 16; ++i) {
    // Each pair of digits makes one byte: "a7" gives 10 * 16 + 7 = 167. The -1 for a character
    // that is no hexadecimal digit rejects the whole text.
    const int hi = nibble(digits[2 * i]), lo = nibble(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::optional<Uuid> process_image_uuid(const json& body) {
  const json* proc = member(body, "procPath");
  const json* images = member(body, "usedImages");
  if (proc == nullptr || !proc->is_string() || images == nullptr || !images->is_array()) return std::nullopt;
  for (const json& image : *images) {
    const json* path = member(image, "path");
    // The paths must be equal as they stand, without trimming. The first image that matches
    // settles the result: when its uuid is missing or malformed, later entries are not tried.
    if (path == nullptr || !path->is_string() || *path != *proc) continue;
    const json* uuid = member(image, "uuid");
    if (uuid == nullptr || !uuid->is_string()) return std::nullopt;
    return parse_uuid(uuid->get_ref<const std::string&>());
  }
  return std::nullopt;
}

// The exception type, the faulting thread's first frame and that frame's offset are required;
// without them there is no summary. The signal and the app version are left unset when they are
// missing or fail their check, and the module name then stays "unknown".
std::optional<diagnostics::CrashSummary> summarize_ips(const json& body) {
  diagnostics::CrashSummary out;
  const json* exception = member(body, "exception");
  auto type = exception ? trimmed_string(member(*exception, "type")) : std::nullopt;
  if (!type || !diagnostics::is_exception_type(*type)) return std::nullopt;
  out.exception_type = std::move(type);
  auto signal = exception ? trimmed_string(member(*exception, "signal")) : std::nullopt;
  if (signal && diagnostics::is_exception_signal(*signal)) out.exception_signal = std::move(signal);

  const json* threads = member(body, "threads");
  if (threads == nullptr || !threads->is_array()) return std::nullopt;
  const json* faulting = nullptr;
  const json* index = member(body, "faultingThread");
  // A usable index takes precedence over the "triggered" flags, and one past the end fails the
  // summary without falling back to them. When the index is missing, negative or not an integer,
  // the first thread flagged as triggered is taken.
  if (auto at = index ? non_negative(*index) : std::nullopt) {
    if (*at >= threads->size()) return std::nullopt;
    faulting = &(*threads)[static_cast<std::size_t>(*at)];
  } else {
    for (const json& thread : *threads) {
      const json* triggered = member(thread, "triggered");
      if (triggered != nullptr && triggered->is_boolean() && triggered->get<bool>()) {
        faulting = &thread;
        break;
      }
    }
    if (faulting == nullptr) return std::nullopt;
  }
  const json* frames = member(*faulting, "frames");
  if (frames == nullptr || !frames->is_array() || frames->empty()) return std::nullopt;
  const json& frame = (*frames)[0];
  const json* offset_value = member(frame, "imageOffset");
  auto offset = offset_value ? non_negative(*offset_value) : std::nullopt;
  if (!offset) return std::nullopt;

  out.module_name = "unknown";
  const json* image_index = member(frame, "imageIndex");
  const json* images = member(body, "usedImages");
  // An index outside the image list is no error here, since the offset alone still makes a
  // summary.
  if (auto i = image_index ? non_negative(*image_index) : std::nullopt; i && images && images->is_array() && *i < images->size()) {
    auto name = trimmed_string(member((*images)[static_cast<std::size_t>(*i)], "name"));
    if (name && diagnostics::is_plain_token(*name, diagnostics::module_extra)) out.module_name = std::move(*name);
  }
  char hex[32];
  // An offset of 4660 is written as "0x1234". The longest result has 2 + 16 characters and the
  // terminator, so 32 is enough.
  std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(*offset));
  out.module_offset = hex;
  const json* bundle = member(body, "bundleInfo");
  auto version = bundle ? trimmed_string(member(*bundle, "CFBundleShortVersionString")) : std::nullopt;
  if (version && diagnostics::is_plain_token(*version, diagnostics::version_extra)) out.crashed_app_version = std::move(version);
  return out;
}

std::expected<ChosenReport, NoRecord> choose_report(const std::vector<IpsFile>& files, const Uuid& own, Time since,
                                                    const std::optional<std::string>& sent) {
  if (files.empty()) return std::unexpected(NoRecord{NoRecord::Kind::NotFound});
  std::optional<ChosenReport> winner;
  for (const IpsFile& file : files) {
    if (file.modified < since) continue;
    auto ips = read_ips(file.text);
    if (!ips) continue;
    if (!ips->incident_id || !is_incident_id(*ips->incident_id)) continue;
    if (!ips->bug_type || *ips->bug_type != "309") continue;
    auto image = process_image_uuid(ips->body);
    if (!image || *image != own) continue;
    // The latest wins; of equal times, the later in the list.
    if (!winner || file.modified >= winner->modified) {
      winner = ChosenReport{file.modified, *ips->incident_id, std::move(ips->body)};
    }
  }
  if (!winner) return std::unexpected(NoRecord{NoRecord::Kind::NotFound});
  // Compared after the choice and not while filtering. When the newest matching report was already
  // sent, the answer is AlreadySent, and an older report is not taken in its place.
  if (sent && *sent == winner->incident_id) return std::unexpected(NoRecord{NoRecord::Kind::AlreadySent});
  return std::move(*winner);
}

std::expected<std::vector<IpsFile>, NoRecord> read_reports(const std::optional<fs::path>& home, Time since) {
  std::vector<IpsFile> out;
  // No home and no folder both give an empty list, which choose_report turns into NotFound. A
  // folder that exists but cannot be opened is reported as UnreadableReports.
  if (!home) return out;
  const fs::path folder = *home / "Library" / "Logs" / "DiagnosticReports";
  std::error_code error;
  fs::directory_iterator it(folder, error);
  if (error) {
    if (error == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(NoRecord{NoRecord::Kind::UnreadableReports, app_log::io_error_kind(error)});
  }
  struct Candidate {
    fs::path path;
    Time modified;
  };
  std::vector<Candidate> candidates;
  // When the listing fails midway the loop ends, and the files found until then are still used.
  for (; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path path = it->path();
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    // The last dot counts and the comparison is case-sensitive: "a.b.ips" passes, while ".ips" has
    // its dot at 0 and is skipped.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "ips") continue;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;  // a link is not followed
    if (!S_ISREG(st.st_mode)) continue;
    const Time modified = modified_of(st);
    if (modified < since || static_cast<std::uint64_t>(st.st_size) > max_report_bytes) continue;
    candidates.push_back({path, modified});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  // The cut comes after the sort, so the newest are kept. A file dropped below because it is
  // unreadable or not UTF-8 is not replaced by an older one.
  if (candidates.size() > max_reports) candidates.resize(max_reports);
  for (const Candidate& c : candidates) {
    auto text = read_at_most(c.path, max_report_bytes);
    if (!text || !loopback::is_utf8(*text)) continue;
    out.push_back(IpsFile{std::move(*text), c.modified});
  }
  return out;
}

// ---- The sent id ---------------------------------------------------------------

std::optional<std::string> read_sent(const fs::path& path) {
  // One byte more than the 66 accepted, so that an overlong file can be told apart. 66 is the
  // longest id of 64 and two bytes of white space, such as a line end.
  auto bytes = read_at_most(path, 67);
  if (!bytes) {
    // No file means that no id was recorded, which is no cause for a warning.
    if (bytes.error() != std::errc::no_such_file_or_directory) {
      log::warn(target, "diagnostic: the native crash sent was not read: " + app_log::io_error_kind(bytes.error()));
    }
    return std::nullopt;
  }
  if (bytes->size() > 66 || !loopback::is_utf8(*bytes)) return std::nullopt;
  const std::string id(trim(*bytes));
  if (!is_incident_id(id)) return std::nullopt;
  return id;
}

void write_sent(const fs::path& path, std::string_view id) {
  auto fail = [](std::error_code error) {
    log::warn(target, "diagnostic: the native crash sent was not written: " + app_log::io_error_kind(error));
  };
  if (auto error = app_log::create_folder(path.parent_path())) return fail(error);
  // Whole or not at all: a torn id would let the same crash be sent again.
  if (auto written = replace_file_durably(path, id); !written) return fail(written.error().code);
}

std::expected<std::string, NoRecord> queue_summary(diagnostics::DiagnosticQueue& queue,
                                                   const diagnostics::Build& build,
                                                   const std::optional<fs::path>& sent_path, const std::string& id,
                                                   const diagnostics::CrashSummary& summary) {
  auto report = build.native_crash(summary);
  if (!report) return std::unexpected(NoRecord{NoRecord::Kind::UnreadableFields});
  const auto outcome = queue.enqueue_at(*report, diagnostics::now_ms());
  // Seen counts as success too, so the id is still recorded and the next start does not take the
  // same report up again.
  if (outcome != diagnostics::EnqueueOutcome::Queued && outcome != diagnostics::EnqueueOutcome::Seen) {
    return std::unexpected(NoRecord{NoRecord::Kind::NotQueued});
  }
  // Written after the queue has accepted the report. In the other order a refused report would be
  // marked as sent and skipped from then on. A failed write is logged in write_sent and does not
  // change the result.
  if (sent_path) write_sent(*sent_path, id);
  return id;
}

// ---- The search ------------------------------------------------------------------

namespace {

std::expected<std::string, NoRecord> search(const std::optional<Uuid>& own, diagnostics::DiagnosticQueue& queue,
                                            const diagnostics::Build& build, std::optional<Time> mark_time,
                                            const std::optional<fs::path>& log_folder,
                                            const std::optional<fs::path>& home) {
  // The mark's time is the lower limit for a report's age, so without it no report could be tied
  // to the previous run. This and the identifier are tested before the disk is touched.
  if (!mark_time) return std::unexpected(NoRecord{NoRecord::Kind::NoStart});
  if (!own) return std::unexpected(NoRecord{NoRecord::Kind::NoExecutable});
  auto files = read_reports(home, *mark_time);
  if (!files) return std::unexpected(files.error());
  std::optional<fs::path> sent_path;
  std::optional<std::string> sent;
  // Without a log folder there is no sent id to compare with, and queue_summary gets no path to
  // write one to.
  if (log_folder) {
    sent_path = *log_folder / sent_file_name;
    sent = read_sent(*sent_path);
  }
  auto chosen = choose_report(*files, *own, *mark_time, sent);
  if (!chosen) return std::unexpected(chosen.error());
  auto summary = summarize_ips(chosen->body);
  if (!summary) return std::unexpected(NoRecord{NoRecord::Kind::UnreadableFields});
  return queue_summary(queue, build, sent_path, chosen->incident_id, *summary);
}

}  // namespace

std::expected<std::string, NoRecord> report_previous_crash_as(const std::optional<Uuid>& own,
                                                              diagnostics::DiagnosticQueue& queue,
                                                              const diagnostics::Build& build,
                                                              std::optional<Time> mark_time,
                                                              const std::optional<fs::path>& log_folder,
                                                              const std::optional<fs::path>& home) {
  auto outcome = search(own, queue, build, mark_time, log_folder, home);
  if (outcome) {
    log::info(target, "diagnostic: native crash record queued");
  } else {
    const auto kind = outcome.error().kind;
    const std::string line = "diagnostic: no native crash record: " + outcome.error().text();
    // These two are ordinary outcomes of a search; the other kinds mean that something was lacking
    // or failed.
    if (kind == NoRecord::Kind::NotFound || kind == NoRecord::Kind::AlreadySent) {
      log::info(target, line);
    } else {
      log::warn(target, line);
    }
  }
  return outcome;
}

std::expected<std::string, NoRecord> report_previous_crash(diagnostics::DiagnosticQueue& queue,
                                                           const diagnostics::Build& build,
                                                           std::optional<Time> mark_time,
                                                           const std::optional<fs::path>& log_folder,
                                                           const std::optional<fs::path>& home) {
  return report_previous_crash_as(own_uuid(), queue, build, mark_time, log_folder, home);
}

}  // namespace tesk::native_crash
