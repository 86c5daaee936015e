// Replacing a file so that a failure never leaves it empty or half written:
// the bytes go to a side file beside it, every write is checked, the side file
// is flushed to the disk and closed, and only then renamed over the old file,
// whose folder is flushed too. On any failure the old file stays as it was and
// the side file is removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tesk {

struct DurableWriteError {
  std::string step;  // "open", "write", "flush", "close", "rename"
  std::error_code code;
};

struct DurableWriteOptions {
  // The new file's permission bits; the process's umask applies unless
  // `exact_mode` is set (a program keeps the bits of the one it replaces).
  int mode = 0600;
  bool exact_mode = false;
  // Empty: the side file is `path` with ".tmp" added, one name that every
  // write reuses (for files only this program writes in its own folders).
  // Otherwise the side file is this prefix and random letters, in the file's
  // folder, made only where no file is: a folder the user owns may hold a
  // file of any name, never to be replaced.
  std::string side_prefix;
};

std::expected<void, DurableWriteError> replace_file_durably(const std::filesystem::path& path,
                                                            std::string_view bytes,
                                                            const DurableWriteOptions& options);
std::expected<void, DurableWriteError> replace_file_durably(const std::filesystem::path& path,
                                                            std::string_view bytes, int mode = 0600);

// Makes `folder` and every missing folder above it with mode 0700, so that
// what the program keeps there is its user's alone. Folders already there
// keep their mode. The error of the first level that could not be made, or
// not_a_directory when something else stands at the path.
std::error_code make_private_folders(const std::filesystem::path& folder);

// Removes the files of `folder` whose names begin with `prefix` (side files a
// killed write left behind); links are removed as links. How many went.
std::size_t remove_side_files(const std::filesystem::path& folder, std::string_view prefix);

}  // namespace tesk
