// Replacing a file durably: a failure at any write keeps the old file whole.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <fstream>
#include <iterator>

#include "base/src/durable_file.hpp"

namespace tesk {
namespace {

namespace fs = std::filesystem;

class Folder : public ::testing::Test {
 protected:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "tesk-file-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("no temporary folder");
    root_ = pattern;
  }
  ~Folder() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  static std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root_;
};

// Files may grow to `bytes` at most while it lives: past that a write fails
// as it does on a full disk.
class DiskFullAfter {
 public:
  explicit DiskFullAfter(rlim_t bytes) {
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit limit{bytes, old_.rlim_max};
    setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~DiskFullAfter() { setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
};

TEST_F(Folder, ReplacesTheFileWholeAndLeavesNoSideFile) {
  const auto file = root_ / "state.json";
  ASSERT_TRUE(replace_file_durably(file, "first"));
  ASSERT_TRUE(replace_file_durably(file, "second, longer"));
  EXPECT_EQ(read(file), "second, longer");
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(Folder, AFullDiskKeepsTheOldFileAndReportsTheWrite) {
  const auto file = root_ / "state.json";
  ASSERT_TRUE(replace_file_durably(file, "{\"good\":true}"));
  std::expected<void, DurableWriteError> result;
  {
    DiskFullAfter full(8);
    result = replace_file_durably(file, std::string(4096, 'x'));
  }
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, "write");
  EXPECT_EQ(read(file), "{\"good\":true}");
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));
}

TEST_F(Folder, ALinkWhereTheSideFileGoesIsNotWrittenThrough) {
  const auto file = root_ / "state.json";
  const auto elsewhere = root_ / "elsewhere";
  { std::ofstream(elsewhere) << "untouched"; }
  fs::create_symlink(elsewhere, root_ / "state.json.tmp");
  ASSERT_TRUE(replace_file_durably(file, "new"));
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(read(elsewhere), "untouched");
}

TEST_F(Folder, AFolderThatCannotBeWrittenFailsAtTheOpen) {
  auto result = replace_file_durably(root_ / "missing" / "state.json", "x");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().step, "open");
}

}  // namespace
}  // namespace tesk
