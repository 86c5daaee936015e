// Native crash records: when the previous run ended without clearing its run
// mark, the next start looks for the system's crash report of that run
// ("*.ips" under the home's Library/Logs/DiagnosticReports), matches it to
// this build by the executable's image identifier, reduces it to a few
// filtered facts and queues them as one "native_crash" report. The incident
// id queued last is kept in "native-crash-sent" in the log folder, so that
// one crash is reported once.
//
// The readers are plain functions over bytes and JSON, so that they can be
// checked on fixtures; the live search reads the running executable, which
// must be a 64-bit Mach-O image to have an identifier (anything else, such
// as an ELF file, has none: "no_executable").
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/src/diagnostics.hpp"

namespace tesk::native_crash {

inline constexpr std::string_view target = "tesk_lib::native_crash";
inline constexpr std::string_view sent_file_name = "native-crash-sent";

using Uuid = std::array<std::uint8_t, 16>;
using Time = std::chrono::system_clock::time_point;

// Why no record was queued.
struct NoRecord {
  enum class Kind { NotFound, AlreadySent, UnreadableReports, NoStart, NoExecutable, UnreadableFields, NotQueued };
  Kind kind = Kind::NotFound;
  std::string io_kind;  // UnreadableReports only: the error kind's name

  // "not_found", "already_sent", "unreadable_reports {kind}", "no_start",
  // "no_executable", "unreadable_fields", "not_queued".
  std::string text() const;
  bool operator==(const NoRecord&) const = default;
};

struct IpsFile {
  std::string text;
  Time modified;
};

struct ChosenReport {
  Time modified;
  std::string incident_id;
  nlohmann::json body;
};

struct Ips {
  std::optional<std::string> bug_type;
  std::optional<std::string> incident_id;
  nlohmann::json body;
};

// The image identifier of a 64-bit Mach-O image (its LC_UUID), from at most
// its first 65,536 bytes; nothing for anything else (a universal file, ELF).
std::optional<Uuid> image_uuid(std::string_view bytes);
// The running executable's identifier.
std::optional<Uuid> own_uuid();

// A header line of JSON, a line feed, then the body's JSON; both objects.
std::optional<Ips> read_ips(std::string_view text);
// 32 hexadecimal digits once white space around and every "-" are gone.
std::optional<Uuid> parse_uuid(std::string_view text);
// The identifier of the image at the body's procPath.
std::optional<Uuid> process_image_uuid(const nlohmann::json& body);
std::optional<diagnostics::CrashSummary> summarize_ips(const nlohmann::json& body);
std::expected<ChosenReport, NoRecord> choose_report(const std::vector<IpsFile>& files, const Uuid& own, Time since,
                                                    const std::optional<std::string>& sent);

// The candidate files of the crash folder under `home`, newest first, at
// most 64 of at most 4,000,000 bytes, none older than `since`.
std::expected<std::vector<IpsFile>, NoRecord> read_reports(const std::optional<std::filesystem::path>& home,
                                                           Time since);

std::optional<std::string> read_sent(const std::filesystem::path& path);
void write_sent(const std::filesystem::path& path, std::string_view id);
std::expected<std::string, NoRecord> queue_summary(diagnostics::DiagnosticQueue& queue,
                                                   const diagnostics::Build& build,
                                                   const std::optional<std::filesystem::path>& sent_path,
                                                   const std::string& id, const diagnostics::CrashSummary& summary);

// The whole search, logged; the queued incident id or why none was queued.
// `own` stands for the executable's identifier (tests hand one in).
std::expected<std::string, NoRecord> report_previous_crash(diagnostics::DiagnosticQueue& queue,
                                                           const diagnostics::Build& build,
                                                           std::optional<Time> mark_time,
                                                           const std::optional<std::filesystem::path>& log_folder,
                                                           const std::optional<std::filesystem::path>& home);
std::expected<std::string, NoRecord> report_previous_crash_as(const std::optional<Uuid>& own,
                                                              diagnostics::DiagnosticQueue& queue,
                                                              const diagnostics::Build& build,
                                                              std::optional<Time> mark_time,
                                                              const std::optional<std::filesystem::path>& log_folder,
                                                              const std::optional<std::filesystem::path>& home);

}  // namespace tesk::native_crash
