// The embedding step: every file of the folder is in the table, compressed,
// with its content type, and decompresses to its bytes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "framework/framework.hpp"

namespace tesk::test_pages {
// Checks three parts of the framework that need no window: the embedded file table, the per-user
// folders and the event queue. The asset tests take their table from this function, look entries
// up by path and decompress them against the source folder. The folder test drives its results
// through environment variables, and the queue test follows one window through waiting, listening
// and reset.
std::span<const framework::Asset> assets();
}

namespace tesk::framework {
namespace {

// The path's leading slash joins it to the folder. A file that can't be opened gives an empty
// string.
std::string source_file(const std::string& relative) {
  std::ifstream in(std::string(TESK_PAGES_DIR) + relative, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(EmbeddedAssets, HoldEveryFileWithItsTypeAndBytes) {
  auto table = test_pages::assets();
  // The loop below looks up expected paths only, so this count is what catches a sixth, unlisted
  // file.
  ASSERT_EQ(table.size(), 5u);
  const std::pair<const char*, const char*> expected[] = {
      {"/assets/early.js", "text/javascript"},
      {"/assets/page.css", "text/css"},
      {"/assets/page.js", "text/javascript"},
      {"/windows/opening/index.html", "text/html"},
      {"/windows/session/index.html", "text/html"},
  };
  for (auto& [path, mime] : expected) {
    SCOPED_TRACE(path);
    const Asset* a = find_asset(table, path);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->mime, mime);
    auto bytes = decompress(*a);
    ASSERT_TRUE(bytes.has_value()) << bytes.error();
    EXPECT_EQ(*bytes, source_file(path));
    EXPECT_EQ(a->size, bytes->size());
  }
  EXPECT_EQ(find_asset(table, "/windows/opening/"), nullptr);
  EXPECT_EQ(find_asset(table, "windows/opening/index.html"), nullptr);  // paths are absolute
}

TEST(EmbeddedAssets, ADamagedStreamIsRefused) {
  const Asset* a = find_asset(test_pages::assets(), "/assets/page.js");
  ASSERT_NE(a, nullptr);
  Asset longer = *a;
  longer.size += 1;  // the stream is shorter than announced
  EXPECT_FALSE(decompress(longer).has_value());
  Asset cut = *a;
  // Halves the compressed input while the announced size stays the same.
  cut.brotli_size /= 2;
  EXPECT_FALSE(decompress(cut).has_value());
}

TEST(Folders, FollowTheXdgConventionAndIgnoreRelativeValues) {
  setenv("HOME", "/home/someone", 1);
  setenv("XDG_DATA_HOME", "/data", 1);
  // A relative value counts as unset, so config falls back to .config under HOME.
  setenv("XDG_CONFIG_HOME", "relative/config", 1);
  unsetenv("XDG_STATE_HOME");
  auto f = resolve_folders("app.tesk.desktop");
  EXPECT_EQ(f.local_data, std::filesystem::path("/data/app.tesk.desktop"));
  EXPECT_EQ(f.config, std::filesystem::path("/home/someone/.config/app.tesk.desktop"));
  EXPECT_EQ(f.logs, std::filesystem::path("/home/someone/.local/state/app.tesk.desktop/logs"));
  unsetenv("HOME");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_FALSE(resolve_folders("app.tesk.desktop").config.has_value());
}

TEST(Events, WaitInTheQueueUntilThePageListensAndAgainAfterAReload) {
  EventQueue q;
  EXPECT_TRUE(q.push("opening", {"core:a", "1"}).empty());
  EXPECT_TRUE(q.push("opening", {"core:b", "2"}).empty());
  // Listening for one name releases the window's whole queue in push order, core:b included.
  auto waiting = q.listen("opening", "core:a");
  ASSERT_EQ(waiting.size(), 2u);
  EXPECT_EQ(waiting[0].name, "core:a");
  EXPECT_EQ(waiting[1].name, "core:b");
  EXPECT_EQ(q.push("opening", {"core:c", "3"}).size(), 1u);
  EXPECT_TRUE(q.push("session", {"core:d", "4"}).empty());  // per window
  // After a reset, pushes wait again; events already handed out don't return, so the next listen
  // yields core:e alone.
  q.reset("opening");
  EXPECT_TRUE(q.push("opening", {"core:e", "5"}).empty());
  EXPECT_EQ(q.listen("opening", "core:e").size(), 1u);
}

}  // namespace
}  // namespace tesk::framework
