// The previous run's native crash records. The first byte picks:
// - an executable's bytes: an identifier found is 16 bytes of the input, past
//   the image's header;
// - an identifier's text: one read writes back (with and without its
//   dashes) to the same identifier;
// - a crash report file: one read writes back to a file that reads the same;
//   a report chosen is one of this build's crashes, and its summary, when it
//   has one, makes a queue entry that writes and reads back whole;
// - the sent-id file: an id read is one that writes and reads back the same.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "core/src/diagnostics.hpp"
#include "core/src/native_crash.hpp"
#include "fuzz/harness.hpp"

namespace {

using namespace tesk;
using native_crash::Uuid;

const Uuid own = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

std::string text_of(const Uuid& id, bool dashes) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) out += '-';
    out += digits[id[i] >> 4];
    out += digits[id[i] & 15];
  }
  return out;
}

const std::filesystem::path& folder() {
  static const std::filesystem::path f = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tesk-fuzz-crash-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  return f;
}

void ips_file(std::string_view text) {
  auto ips = native_crash::read_ips(text);
  if (!ips) return;
  fuzz::check(ips->body.is_object(), "a report's body is an object");
  fuzz::check(!ips->incident_id || ips->incident_id->find_first_of(" \t\r\n") != 0, "an incident id is trimmed");
  // The same facts written as a file of our own read the same.
  nlohmann::json header = nlohmann::json::object();
  if (ips->bug_type) header["bug_type"] = *ips->bug_type;
  if (ips->incident_id) header["incident_id"] = *ips->incident_id;
  auto again = native_crash::read_ips(header.dump() + "\n" + ips->body.dump(2));
  fuzz::check(again && again->bug_type == ips->bug_type && again->incident_id == ips->incident_id &&
                  again->body == ips->body,
              "a report read writes back to one that reads the same");

  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1767225600));
  auto chosen = native_crash::choose_report({native_crash::IpsFile{std::string(text), at}}, own, at, std::nullopt);
  if (chosen) {
    fuzz::check(ips->bug_type == "309" && chosen->incident_id == ips->incident_id, "a chosen report is a crash's");
    fuzz::check(native_crash::process_image_uuid(chosen->body) == own, "a chosen report is this build's");
    auto sent = native_crash::choose_report({native_crash::IpsFile{std::string(text), at}}, own, at,
                                            chosen->incident_id);
    fuzz::check(!sent && sent.error().kind == native_crash::NoRecord::Kind::AlreadySent,
                "a report sent is not chosen again");
  }
  auto summary = native_crash::summarize_ips(ips->body);
  if (!summary) return;
  static const auto build = *diagnostics::Build::current("0.1.18");
  auto report = build.native_crash(*summary);
  fuzz::check(report.has_value(), "a summary read makes a report");
  diagnostics::Entry entry{1767225600123, *report};
  auto line = entry.to_line();
  fuzz::check(line.has_value(), "a crash report writes as a queue line");
  fuzz::check(diagnostics::Entry::from_line(*line) == entry, "a crash report's queue line reads back whole");
}

void sent_file(std::string_view bytes) {
  const auto path = folder() / "native-crash-sent";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto id = native_crash::read_sent(path);
  if (!id) return;
  fuzz::check(!id->empty() && id->size() <= 64, "an id read is 1 to 64 bytes");
  native_crash::write_sent(path, *id);
  fuzz::check(native_crash::read_sent(path) == id, "an id read writes and reads back the same");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto id = native_crash::image_uuid(text);
      if (!id) break;
      const auto head = text.substr(0, std::min<std::size_t>(text.size(), 65'536));
      bool inside = false;
      for (std::size_t at = 40; at + 16 <= head.size() && !inside; ++at) {
        inside = std::memcmp(head.data() + at, id->data(), 16) == 0;
      }
      fuzz::check(inside, "an identifier found is bytes of the image past its header");
      break;
    }
    case 1: {
      auto id = native_crash::parse_uuid(text);
      if (!id) break;
      fuzz::check(native_crash::parse_uuid(text_of(*id, true)) == id, "an identifier writes back with dashes");
      fuzz::check(native_crash::parse_uuid(text_of(*id, false)) == id, "an identifier writes back without dashes");
      break;
    }
    case 2: ips_file(text); break;
    case 3: sent_file(text); break;
  }
  return 0;
}
