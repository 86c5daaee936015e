/*
 * Wraps the POSIX file calls and hands failures back as values, reading errno straight after the
 * call that failed. Appends and rewrites share one write loop: an append that fails is truncated
 * back to its old length, while a rewrite fills a side file and renames it into place.
 */
#include "base/src/line_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace tesk::line_file {

std::error_code last_error() { return {errno, std::generic_category()}; }

Fd::~Fd() {
  if (fd >= 0) ::close(fd);
}

// The member is set to -1 before closing, so the destructor cannot close the same number again
// after another thread has been given it.
std::expected<void, std::error_code> Fd::close() {
  const int f = std::exchange(fd, -1);
  if (f >= 0 && ::close(f) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

bool write_all(int fd, std::string_view bytes, const WriteCall& write) {
  while (!bytes.empty()) {
    const long n = write ? write(fd, bytes.data(), bytes.size()) : ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A zero return sets no errno, so one is supplied for callers that read it; retrying instead
    // could loop forever.
    if (n == 0) {
      errno = EIO;
      return false;
    }
    // A short write is normal: if 4 of 10 bytes went out, the next round offers the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Appended append_whole(int fd, std::string_view bytes, std::uint64_t size_before) {
  if (write_all(fd, bytes)) return Appended::Whole;
  for (;;) {
    // With size_before 100 and a 30-byte append that stopped after 12, this cuts the file from 112
    // back to 100.
    if (::ftruncate(fd, static_cast<off_t>(size_before)) == 0) return Appended::Nothing;
    if (errno != EINTR) return Appended::Torn;
  }
}

std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0) return std::unexpected(last_error());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> replace_through_side_file(const std::filesystem::path& path,
                                                               std::string_view kept,
                                                               const std::function<void()>& before_rename) {
  // The side file's name is fixed, so two rewrites of one path must not overlap.
  std::filesystem::path next = path;
  next += ".next";
  {
    Fd f(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (f.fd < 0) return std::unexpected(last_error());
    if (!write_all(f.fd, kept) || ::fsync(f.fd) != 0) return std::unexpected(last_error());
  }
  if (before_rename) before_rename();
  if (::rename(next.c_str(), path.c_str()) != 0) return std::unexpected(last_error());
  return {};
}

}  // namespace tesk::line_file
