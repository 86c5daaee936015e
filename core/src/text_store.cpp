#include "core/src/text_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "core/src/app_log.hpp"

namespace tesk {

std::expected<std::optional<std::string>, std::string> FileTextStore::read() {
  if (!path_) return std::unexpected(std::string(no_local_data_folder));
  const int fd = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(app_log::io_error_kind(std::error_code(errno, std::generic_category())));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(app_log::io_error_kind(std::error_code(e, std::generic_category())));
    }
    if (n == 0) break;
    text.append(buffer, std::size_t(n));
  }
  ::close(fd);
  for (std::size_t i = 0; i < text.size();) {
    const auto c = app_log::decode_utf8_at(text, i);
    if (!c.valid) return std::unexpected(std::string("InvalidData"));
    i += c.length;
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> FileTextStore::write(const std::string& text) {
  if (!path_) return std::unexpected(std::string(no_local_data_folder));
  std::error_code ec;
  if (path_->has_parent_path()) std::filesystem::create_directories(path_->parent_path(), ec);
  if (ec) return std::unexpected(app_log::io_error_kind(ec));
  const int fd = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(app_log::io_error_kind(std::error_code(errno, std::generic_category())));
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      return std::unexpected(app_log::io_error_kind(std::error_code(e, std::generic_category())));
    }
    done += std::size_t(n);
  }
  if (::close(fd) != 0) return std::unexpected(app_log::io_error_kind(std::error_code(errno, std::generic_category())));
  return {};
}

}  // namespace tesk
