// The stand-in as a program of its own: what it prints is what a person
// pastes. The configure line names a build folder of its own and the trust
// anchor's real file, with or without a kept CA.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/pulse_daemon.hpp"
#include "testkit/temp_dir.hpp"

namespace tesk::testkit {
namespace {

namespace fs = std::filesystem;

// Starts the program with `args`, waits until it printed its configure line,
// notes whether the trust anchor's file is there then, stops it with SIGTERM
// and answers all it printed.
struct Printed {
  std::vector<std::string> lines;
  bool anchor_there_while_running = false;
};
Printed run_stand_in(const std::string& args, const fs::path& folder) {
  const fs::path out = folder / "out.txt";
  const std::string script =
      std::string(TESK_STAND_IN) + " --quiet " + args + " >" + shell_quoted(out.string()) +
      " 2>&1 & pid=$!; for i in $(seq 1 600); do grep -q '^a build for it:' " + shell_quoted(out.string()) +
      " && break; sleep 0.1; done; "
      "anchor=$(sed -n 's/^trust anchor: \\([^ ]*\\).*/\\1/p' " + shell_quoted(out.string()) + "); "
      "if [ -f \"$anchor\" ]; then echo there >" + shell_quoted((folder / "there").string()) + "; fi; "
      "kill -TERM $pid; wait $pid";
  (void)shell(script);
  Printed p;
  p.anchor_there_while_running = fs::exists(folder / "there");
  std::ifstream in(out);
  for (std::string line; std::getline(in, line);) p.lines.push_back(line);
  return p;
}

std::string after(const std::vector<std::string>& lines, const std::string& head) {
  for (const auto& l : lines) {
    if (l.starts_with(head)) return l.substr(head.size());
  }
  return {};
}

TEST(StandInProgram, TheConfigureLineNamesItsOwnBuildFolderAndTheKeptTrustAnchor) {
  TempDir dir;
  const fs::path keep = dir.path() / "kept";
  const Printed p = run_stand_in("--keep " + shell_quoted(keep.string()), dir.path());
  const std::string origin = after(p.lines, "Tesk service stand-in on ");
  ASSERT_TRUE(origin.starts_with("https://127.0.0.1:")) << origin;
  const std::string anchor = (fs::absolute(keep) / "ca.pem").string();
  EXPECT_EQ(after(p.lines, "trust anchor: "), anchor);
  EXPECT_EQ(after(p.lines, "a build for it: "),
            "cmake -B build-local --preset default -DTESK_SIGN_IN_ORIGIN=" + origin + " -DTESK_IDENTITY_ORIGIN=" +
                origin + " -DTESK_TOKEN_ORIGIN=" + origin + " -DTESK_TRUST_ANCHORS_FILE=" + anchor +
                " && cmake --build build-local -j 4 --target tesk && build-local/app/tesk");
  EXPECT_TRUE(p.anchor_there_while_running);
  EXPECT_TRUE(fs::exists(anchor));  // kept
  EXPECT_EQ(p.lines.back(), "tesk-service-stand-in: stopping");
}

TEST(StandInProgram, WithoutAKeptCaTheAnchorIsAFileWhileItRunsAndGoesWithIt) {
  TempDir dir;
  const Printed p = run_stand_in("", dir.path());
  const std::string shown = after(p.lines, "trust anchor: ");
  const std::string note = " (only while this runs; --keep DIR keeps it)";
  ASSERT_TRUE(shown.ends_with(note)) << shown;
  const std::string anchor = shown.substr(0, shown.size() - note.size());
  EXPECT_TRUE(after(p.lines, "a build for it: ").find(" -DTESK_TRUST_ANCHORS_FILE=" + anchor + " ") != std::string::npos);
  EXPECT_TRUE(p.anchor_there_while_running);
  EXPECT_FALSE(fs::exists(fs::path(anchor).parent_path()));
}

}  // namespace
}  // namespace tesk::testkit
