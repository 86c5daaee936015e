#include "core/src/step_mark.hpp"

#include <string_view>
#include <system_error>

#include "base/src/durable_file.hpp"
#include "base/src/line_file.hpp"
#include "core/src/app_log.hpp"
#include "core/src/text_scan.hpp"

namespace tesk {

namespace {
const std::string no_folder = "the app's local data folder is unknown";
}  // namespace

std::expected<bool, std::string> FileStepMark::read() {
  if (!path_) return std::unexpected(no_folder);
  auto read = line_file::read_whole(*path_);
  if (!read) {
    if (read.error() == std::errc::no_such_file_or_directory) return false;
    return std::unexpected(app_log::io_error_kind(read.error()));
  }
  const std::string& text = *read;
  if (!text_scan::is_utf8(text)) return std::unexpected(std::string("InvalidData"));
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t from = 0, to = text.size();
  while (from < to && space(text[from])) ++from;
  while (to > from && space(text[to - 1])) --to;
  return std::string_view(text).substr(from, to - from) == "done";
}

// Written to a side file, flushed and renamed into place, so the mark is
// either the old file or exactly "done", never a part of it.
std::expected<void, std::string> FileStepMark::write_done() {
  if (!path_) return std::unexpected(no_folder);
  if (auto ec = make_private_folders(path_->parent_path())) return std::unexpected(app_log::io_error_kind(ec));
  if (auto written = replace_file_durably(*path_, "done"); !written)
    return std::unexpected(app_log::io_error_kind(written.error().code));
  return {};
}

}  // namespace tesk
