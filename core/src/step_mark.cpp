#include "core/src/step_mark.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "base/src/line_file.hpp"
#include "core/src/app_log.hpp"
#include "core/src/text_scan.hpp"

namespace tesk {

namespace {
const std::string no_folder = "the app's local data folder is unknown";
std::string kind_of(int error) { return app_log::io_error_kind(std::error_code(error, std::generic_category())); }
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

// Written to a side file and renamed into place, so the mark is either the
// old file or exactly "done", never a part of it.
std::expected<void, std::string> FileStepMark::write_done() {
  if (!path_) return std::unexpected(no_folder);
  std::error_code ec;
  if (path_->has_parent_path()) std::filesystem::create_directories(path_->parent_path(), ec);
  if (ec) return std::unexpected(app_log::io_error_kind(ec));
  std::filesystem::path side = *path_;
  side += ".next";
  const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(kind_of(errno));
  auto fail = [&side](int error) -> std::expected<void, std::string> {
    ::unlink(side.c_str());
    return std::unexpected(kind_of(error));
  };
  static constexpr std::string_view done = "done";
  std::size_t written = 0;
  while (written < done.size()) {
    const ssize_t n = ::write(fd, done.data() + written, done.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return fail(error);
    }
    written += std::size_t(n);
  }
  if (::close(fd) != 0) return fail(errno);
  if (::rename(side.c_str(), path_->c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace tesk
