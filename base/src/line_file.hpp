// Files of one line per entry, as the diagnostics and log queues keep them:
// the whole file read at once, its lines, appends in one write, and the
// rewrite of what is kept through a side file that reaches the disk before it
// replaces the file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace tesk::line_file {

// The error of the system call that failed last on this thread.
std::error_code last_error();

// Closes a descriptor at the end of a scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd();
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  // Closes now: the error of a close that failed (one interrupted counts as
  // closed, as the descriptor is gone either way).
  std::expected<void, std::error_code> close();
};

// A write call: ::write when empty, or one a test puts in its place.
using WriteCall = std::function<long(int fd, const void* data, std::size_t size)>;

// Writes every byte, going on after an interruption; false on any failure,
// errno then telling which (EIO for a write that makes no progress).
bool write_all(int fd, std::string_view bytes, const WriteCall& write = {});

// Appends `bytes` to `fd` (open for appending, `size_before` bytes long) in
// whole or not at all: a write that fails or is cut short (a full disk) is
// cut back to the old end. Torn when even that failed: the file then ends in
// a fragment that the next append must close with a line feed first.
enum class Appended { Whole, Nothing, Torn };
Appended append_whole(int fd, std::string_view bytes, std::uint64_t size_before);

// The whole file (no_such_file_or_directory when there is none).
std::expected<std::string, std::error_code> read_whole(const std::filesystem::path& path);

// Each line of `text` without its line feed or a carriage return before it,
// in order; a last line without its line feed is a line too.
template <class OnLine>
void each_line(std::string_view text, OnLine&& on_line) {
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    on_line(line);
  }
}

// Writes `kept` to the side file (`path` with ".next" added, mode 0600) and
// flushes it to the disk, so that a crash or a power loss leaves one whole
// file or the other; then calls `before_rename` (when set) and renames the
// side file over `path`. The error of the step that failed.
std::expected<void, std::error_code> replace_through_side_file(const std::filesystem::path& path,
                                                               std::string_view kept,
                                                               const std::function<void()>& before_rename);

}  // namespace tesk::line_file
