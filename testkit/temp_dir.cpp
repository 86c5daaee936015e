/*
 * Creates a uniquely named folder, reads and writes files below it, and deletes the whole tree on
 * destruction. The constructor sets path_ once and the other methods build on it. Creating,
 * writing and reading throw on failure, while the destructor collects errors and drops them, so
 * cleanup does not end a test run.
 */
#include "testkit/temp_dir.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace tesk::testkit {

TempDir::TempDir(std::string_view prefix) {
  // An empty TMPDIR counts as unset; otherwise the folder would land in the file system root.
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/tesk-" + std::string(prefix) + "-XXXXXX";
  // mkdtemp overwrites the X characters in place, so it gets a writable, null-terminated copy;
  // pattern stays intact for the error message.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (::mkdtemp(buffer.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Permissions may have been taken away by a test; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Done before the iterator moves on, because the next increment is what opens this directory.
    // Symlinks are left out since permissions follows them and could change a target outside the
    // tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ignored);
    }
  }
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(std::string_view name, std::string_view contents) const {
  auto file = path_ / name;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("could not write " + file.string());
  return file;
}

std::string TempDir::read(std::string_view name) const {
  std::ifstream in(path_ / name, std::ios::binary);
  if (!in) throw std::runtime_error("could not read " + (path_ / name).string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tesk::testkit
