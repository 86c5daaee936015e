/*
 * Reads and replaces one text file whole, with system errors turned into short kind names. Nothing
 * is cached or locked here, so each read shows the file as it is at that moment.
 */
#include "core/src/text_store.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/src/durable_file.hpp"
#include "core/src/app_log.hpp"

namespace tesk {

std::expected<std::optional<std::string>, std::string> FileTextStore::read() {
  if (!path_) return std::unexpected(std::string(no_local_data_folder));
  const int fd = ::open(path_->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing parent folder gives ENOENT as well, so a first run reads as "nothing saved" and
    // not as an error.
    if (errno == ENOENT) return std::optional<std::string>{};
    return std::unexpected(app_log::io_error_kind(std::error_code(errno, std::generic_category())));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before `close`, which may overwrite errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(app_log::io_error_kind(std::error_code(e, std::generic_category())));
    }
    if (n == 0) break;
    text.append(buffer, std::size_t(n));
  }
  ::close(fd);
  // Checked only once the whole text is together, as a character may be split between two
  // 4096-byte reads. An empty file passes and gives an empty text, which differs from no file.
  for (std::size_t i = 0; i < text.size();) {
    const auto c = app_log::decode_utf8_at(text, i);
    if (!c.valid) return std::unexpected(std::string("InvalidData"));
    i += c.length;
  }
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> FileTextStore::write(const std::string& text) {
  if (!path_) return std::unexpected(std::string(no_local_data_folder));
  if (auto ec = make_private_folders(path_->parent_path())) return std::unexpected(app_log::io_error_kind(ec));
  // Through a side file: a write cut short keeps the earlier choice whole.
  if (auto written = replace_file_durably(*path_, text); !written)
    return std::unexpected(app_log::io_error_kind(written.error().code));
  return {};
}

}  // namespace tesk
