// The diagnostic queue's file as it may be found after a crash: any bytes
// read as whole entries and lines out of shape; every entry read writes back
// to one that reads the same; a report added after them reads back last with
// the entries before it; removing the first entries leaves exactly the rest.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/src/diagnostics.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk;
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tesk-fuzz-diagnostics-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  static const auto build = *diagnostics::Build::current("0.1.18");
  if (size == 0) return 0;
  const auto path = folder / "diagnostic-queue.jsonl";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  auto before = diagnostics::DiagnosticQueue::read(path);
  fuzz::check(before.has_value(), "a queue file reads");
  for (const auto& entry : before->entries) {
    auto line = entry.to_line();
    fuzz::check(line.has_value() && diagnostics::Entry::from_line(*line) == entry, "an entry read writes back");
  }
  diagnostics::DiagnosticQueue queue(path);
  const auto report = build.web_content_process_terminated();
  const auto outcome = queue.enqueue_at(report, 1767225600123);
  auto after = diagnostics::DiagnosticQueue::read(path);
  fuzz::check(after.has_value(), "the queue reads after an add");
  if (before->entries.size() < diagnostics::DiagnosticQueue::default_max_entries) {
    fuzz::check(outcome == diagnostics::EnqueueOutcome::Queued, "a report is queued below the cap");
    auto expected = before->entries;
    expected.push_back(diagnostics::Entry{1767225600123, report});
    fuzz::check(after->entries == expected, "the entries before stay and the report reads back last");
  } else {
    fuzz::check(outcome == diagnostics::EnqueueOutcome::Full && after->entries == before->entries,
                "a full queue takes nothing");
  }
  // Removing is a durable rewrite (an fsync): one input in four.
  if (data[0] % 4 == 0) {
    const std::size_t n = (data[0] / 4) % (after->entries.size() + 2);
    queue.remove_first(n);
    auto rest = diagnostics::DiagnosticQueue::read(path);
    fuzz::check(rest.has_value(), "the queue reads after a removal");
    const std::vector<diagnostics::Entry> expected(
        after->entries.begin() + static_cast<std::ptrdiff_t>(std::min(n, after->entries.size())), after->entries.end());
    fuzz::check(rest->entries == expected && !rest->torn, "a removal leaves exactly the entries after");
  }
  return 0;
}
