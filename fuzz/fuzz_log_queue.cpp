// The log queue's file as it may be found after a crash: any bytes read as
// whole lines and out-of-shape ones; a line added after them reads back last
// and whole, and so do the lines read before.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/src/log_upload.hpp"
#include "fuzz/harness.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tesk;
  static const std::filesystem::path folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tesk-fuzz-queue-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    return std::filesystem::path(pattern);
  }();
  const auto path = folder / "log-queue.jsonl";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto before = log_upload::LogQueue::read(path);
  fuzz::check(before.has_value(), "a queue file reads");
  for (const auto& line : before->lines) {
    auto text = line.to_json();
    fuzz::check(text.has_value() && log_upload::QueuedLine::from_json(*text) == line, "a line read writes back");
  }
  log_upload::LogQueue queue(path);
  log_upload::QueuedLine added;
  added.at_ms = 1767225600000;
  added.target = "tesk_lib";
  added.text = "fuzz: the line after";
  queue.add(added);
  auto after = log_upload::LogQueue::read(path);
  fuzz::check(after.has_value() && !after->lines.empty(), "the queue reads after an add");
  if (size + 200 < log_upload::LogQueue::default_cap) {
    fuzz::check(after->lines.back() == added, "the added line reads back last");
    fuzz::check(after->lines.size() == before->lines.size() + 1, "the lines before stay");
  }
  return 0;
}
