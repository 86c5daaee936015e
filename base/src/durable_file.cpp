#include "base/src/durable_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "base/src/random.hpp"

namespace tesk {

namespace {

std::error_code errno_code(int error) { return {error, std::generic_category()}; }

// Opens a fresh side file; -1 with errno set when none could be made.
int open_side(const std::filesystem::path& path, const DurableWriteOptions& options, std::filesystem::path& side) {
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW;
  if (options.side_prefix.empty()) {
    side = path.string() + ".tmp";
    // A link left where the side file goes is replaced, never written through.
    ::unlink(side.c_str());
    return ::open(side.c_str(), flags, options.mode);
  }
  const auto folder = path.parent_path();
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::array<std::uint8_t, 6> draw{};
    if (!random_fill(draw)) {
      errno = EIO;
      return -1;
    }
    std::string name = options.side_prefix;
    for (const std::uint8_t b : draw) {
      name += "0123456789abcdef"[b >> 4];
      name += "0123456789abcdef"[b & 15];
    }
    side = folder / name;
    const int fd = ::open(side.c_str(), flags, options.mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

std::expected<void, DurableWriteError> replace_file_durably(const std::filesystem::path& path,
                                                            std::string_view bytes,
                                                            const DurableWriteOptions& options) {
  std::filesystem::path side;
  auto fail = [&](const char* step, int fd, int error) -> std::expected<void, DurableWriteError> {
    if (fd >= 0) ::close(fd);
    ::unlink(side.c_str());
    return std::unexpected(DurableWriteError{step, errno_code(error)});
  };
  const int fd = open_side(path, options, side);
  if (fd < 0) return std::unexpected(DurableWriteError{"open", errno_code(errno)});
  if (options.exact_mode && ::fchmod(fd, static_cast<mode_t>(options.mode)) != 0) return fail("open", fd, errno);
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", fd, errno);
    }
    if (n == 0) return fail("write", fd, EIO);
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  // A file system that cannot flush (EINVAL) still gets the rename.
  if (::fsync(fd) != 0 && errno != EINVAL) return fail("flush", fd, errno);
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

std::expected<void, DurableWriteError> replace_file_durably(const std::filesystem::path& path,
                                                            std::string_view bytes, int mode) {
  return replace_file_durably(path, bytes, DurableWriteOptions{.mode = mode});
}

std::error_code make_private_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::filesystem::path at;
  for (const auto& part : folder) {
    at /= part;
    if (::mkdir(at.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return errno_code(errno);
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return errno_code(errno);
  if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  return {};
}

std::size_t remove_side_files(const std::filesystem::path& folder, std::string_view prefix) {
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    std::error_code kind_ec;
    if (it->symlink_status(kind_ec).type() == std::filesystem::file_type::directory) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

}  // namespace tesk
