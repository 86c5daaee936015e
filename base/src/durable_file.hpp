// Replacing a small file so that a failure never leaves it empty or half
// written: the bytes go to a side file beside it, every write is checked, the
// side file is flushed to the disk and closed, and only then renamed over the
// old file. On any failure the old file stays as it was and the side file is
// removed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace tesk {

// The side file is `path` with ".tmp" added. The error names the failed step.
struct DurableWriteError {
  std::string step;  // "open", "write", "flush", "close", "rename"
  std::error_code code;
};
std::expected<void, DurableWriteError> replace_file_durably(const std::filesystem::path& path,
                                                            std::string_view bytes, int mode = 0600);

}  // namespace tesk
