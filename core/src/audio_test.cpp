#include "core/src/audio_test.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/src/app_log.hpp"

namespace tesk {

namespace {

constexpr const char* no_folder = "the app's local data folder is unknown";

std::string kind_of(int error) { return app_log::io_error_kind(std::error_code(error, std::generic_category())); }

bool utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = app_log::decode_utf8_at(text, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

std::string_view trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::expected<bool, std::string> FileStepMark::read() const {
  if (!path_) return std::unexpected(std::string(no_folder));
  const int fd = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return false;
    return std::unexpected(kind_of(errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(kind_of(error));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!utf8(text)) return std::unexpected(std::string("InvalidData"));
  return trimmed(text) == "done";
}

std::expected<void, std::string> FileStepMark::write_done() const {
  if (!path_) return std::unexpected(std::string(no_folder));
  std::error_code ec;
  if (path_->has_parent_path()) std::filesystem::create_directories(path_->parent_path(), ec);
  if (ec) return std::unexpected(app_log::io_error_kind(ec));
  const int fd = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kind_of(errno));
  const char done[] = "done";
  std::size_t written = 0;
  while (written < 4) {
    const ssize_t n = ::write(fd, done + written, 4 - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(kind_of(error));
    }
    written += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return std::unexpected(kind_of(errno));
  return {};
}

}  // namespace tesk
