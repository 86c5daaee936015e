// Single instance by lock file and Unix socket: the first process is the
// primary; a later one hands its launch over and the primary receives it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <thread>

#include "framework/gtk/single_instance.hpp"

namespace tesk::framework::gtk {
namespace {

class InstanceFolder : public ::testing::Test {
 protected:
  InstanceFolder() {
    char pattern[] = "/tmp/tesk-instance-XXXXXX";
    root_ = mkdtemp(pattern);
  }
  ~InstanceFolder() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
};

TEST_F(InstanceFolder, ASecondLaunchHandsItsArgumentsToTheFirst) {
  const auto folder = root_ / "app";
  SingleInstance first(folder);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.failure();
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  std::optional<Handover> received;
  std::thread primary([&] { received = first.accept_one(); });
  {
    SingleInstance second(folder);
    ASSERT_EQ(second.role(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(second.hand_over({{"--x", "a b"}, "/some/where"}));
  }
  primary.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->arguments, (std::vector<std::string>{"--x", "a b"}));
  EXPECT_EQ(received->working_folder, "/some/where");
}

TEST_F(InstanceFolder, ArgumentsAndFoldersThatAreNotTextAreHandedOverAsTheyAre) {
  const auto folder = root_ / "app";
  SingleInstance first(folder);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.failure();
  const std::vector<std::string> arguments{"caf\xe9", "\xff\xfe", "", "a\nb"};
  const std::string working = "/tmp/\xc3\x28 folder";
  std::optional<Handover> received;
  std::thread primary([&] { received = first.accept_one(); });
  {
    SingleInstance second(folder);
    ASSERT_EQ(second.role(), SingleInstance::Role::Secondary);
    EXPECT_TRUE(second.hand_over({arguments, working}));
  }
  primary.join();
  ASSERT_TRUE(received.has_value());
  EXPECT_EQ(received->arguments, arguments);
  EXPECT_EQ(received->working_folder, working);
}

TEST(Handover, MessagesThatAreNotWholeDoNotRead) {
  const std::string mark(handover_mark);
  auto folder_only = read_handover(mark + "/w" + std::string(1, '\0'));
  ASSERT_TRUE(folder_only);
  EXPECT_EQ(folder_only->working_folder, "/w");
  EXPECT_TRUE(folder_only->arguments.empty());
  for (const std::string& bad : {std::string(), std::string("/w") + '\0', mark, mark + "/w",
                                 mark + "/w" + std::string(1, '\0') + "cut", std::string("{\"arguments\":[]}\n")}) {
    EXPECT_FALSE(read_handover(bad).has_value()) << bad;
  }
}

TEST_F(InstanceFolder, TheLockIsFreeAgainOnceThePrimaryEnds) {
  const auto folder = root_ / "app";
  { SingleInstance first(folder); ASSERT_EQ(first.role(), SingleInstance::Role::Primary); }
  SingleInstance next(folder);
  EXPECT_EQ(next.role(), SingleInstance::Role::Primary) << next.failure();
}

TEST_F(InstanceFolder, AFolderThatIsALinkIsRefused) {
  std::filesystem::create_directory(root_ / "real");
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "link");
  SingleInstance instance(root_ / "link");
  EXPECT_EQ(instance.role(), SingleInstance::Role::Failed);
}

}  // namespace
}  // namespace tesk::framework::gtk
