#include "base/src/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tesk {

std::expected<void, DurableWriteError> replace_file_durably(const std::filesystem::path& path,
                                                            std::string_view bytes, int mode) {
  const std::filesystem::path side = path.string() + ".tmp";
  auto fail = [&](const char* step, int fd, int error) -> std::expected<void, DurableWriteError> {
    if (fd >= 0) ::close(fd);
    ::unlink(side.c_str());
    return std::unexpected(DurableWriteError{step, std::error_code(error, std::generic_category())});
  };
  // A link left where the side file goes is replaced, never written through.
  ::unlink(side.c_str());
  const int fd = ::open(side.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(DurableWriteError{"open", std::error_code(errno, std::generic_category())});
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", fd, errno);
    }
    if (n == 0) return fail("write", fd, EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("flush", fd, errno);
  if (::close(fd) != 0) return fail("close", -1, errno);
  if (::rename(side.c_str(), path.c_str()) != 0) return fail("rename", -1, errno);
  // The rename itself reaches the disk with the folder's entry.
  if (const int dir = ::open(path.parent_path().empty() ? "." : path.parent_path().c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return {};
}

}  // namespace tesk
