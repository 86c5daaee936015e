/*
 * Checks which log records reach a sink, how the upload flag travels with them, and how an error
 * is cut down to a short name.
 */
#include "base/src/log.hpp"

#include <gtest/gtest.h>

namespace tesk::log {
namespace {

TEST(LogFacade, KeepsOnlyTheProgramsOwnTargets) {
  struct Case {
    std::string_view target;
    bool kept;
  };
  // "tesk_library" shares the letters of "tesk_lib" but lacks the "::" after it, so it is dropped.
  // "tesk_window" is kept only as a whole name.
  for (auto c : {Case{"tesk_lib", true}, Case{"tesk_lib::session", true}, Case{"tesk_library", false},
                 Case{"tesk_turn", true}, Case{"tesk_capture::macos::tap", true}, Case{"tesk_window", true},
                 Case{"tesk_window::x", false}, Case{"tesk_lib:", false}, Case{"hyper", false}, Case{"", false}}) {
    EXPECT_EQ(is_project_target(c.target), c.kept) << c.target;
  }
}

TEST(LogFacade, SinksSeeKeptRecordsWithTheSuppressionFlag) {
  ScopedCapture capture;
  info("tesk_lib::network", "network: a connection opened in 3 ms");
  info("rustls", "dropped");
  {
    // The flag holds for this block alone: the record written inside carries it, and the last
    // check finds it cleared.
    SuppressUpload quiet;
    warn("tesk_lib::log_upload", "quiet line");
  }
  write(Level::Debug, "tesk_lib", "below the level");
  auto lines = capture->lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].message, "network: a connection opened in 3 ms");
  EXPECT_FALSE(lines[0].upload_suppressed);
  EXPECT_TRUE(lines[1].upload_suppressed);
  EXPECT_FALSE(upload_suppressed());
}

struct SampleError {
  std::string debug;
};
std::string variant_name(const SampleError& e) { return e.debug; }

TEST(LogFacade, ErrorVariantKeepsTheLeadingIdentifier) {
  // Cutting at the first character outside the identifier keeps the payload, here "secret", out of
  // the name.
  EXPECT_EQ(error_variant(SampleError{"WebviewCreation(\"secret\")"}), "WebviewCreation");
  EXPECT_EQ(error_variant(SampleError{"Io { kind: NotFound }"}), "Io");
  EXPECT_EQ(error_variant(SampleError{"(x)"}), "unknown");
  // Long names are cut to 64 characters.
  EXPECT_EQ(error_variant(SampleError{std::string(80, 'A')}), std::string(64, 'A'));
}

}  // namespace
}  // namespace tesk::log
