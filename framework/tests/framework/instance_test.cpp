// Single instance by lock file and Unix socket: the first process is the
// primary; a later one hands its launch over and the primary receives it on
// its main loop, which a slow or endless peer never holds up.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include <glib.h>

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

// Listens on the default main loop and keeps every launch handed over.
struct Launches {
  explicit Launches(SingleInstance& instance) { instance.listen([this](Handover h) { got.push_back(std::move(h)); }); }
  // Runs the loop until `count` launches came; false when a limit that only
  // guards against a hang passed first.
  bool wait_for(std::size_t count) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const guint wake = g_timeout_add(50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (got.size() < count && std::chrono::steady_clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(wake);
    return got.size() >= count;
  }
  std::vector<Handover> got;
};

// A peer that is not a second launch: a plain connection to the socket.
int connect_to(const std::filesystem::path& folder) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (folder / "instance.sock").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
  return fd;
}

// What the primary answers before it closes the connection.
std::string answer_of(int fd) {
  std::string out;
  char buffer[16];
  for (;;) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, std::size_t(n));
  }
  return out;
}

TEST_F(InstanceFolder, ASecondLaunchHandsItsArgumentsToTheFirst) {
  const auto folder = root_ / "app";
  SingleInstance first(folder);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.failure();
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Launches launches(first);
  std::atomic<bool> handed{false};
  std::thread later([&] {
    SingleInstance second(folder);
    EXPECT_EQ(second.role(), SingleInstance::Role::Secondary);
    handed = second.hand_over({{"--x", "a b"}, "/some/where"});
  });
  ASSERT_TRUE(launches.wait_for(1));
  later.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(launches.got[0].arguments, (std::vector<std::string>{"--x", "a b"}));
  EXPECT_EQ(launches.got[0].working_folder, "/some/where");
}

TEST_F(InstanceFolder, ArgumentsAndFoldersThatAreNotTextAreHandedOverAsTheyAre) {
  const auto folder = root_ / "app";
  SingleInstance first(folder);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.failure();
  const std::vector<std::string> arguments{"caf\xe9", "\xff\xfe", "", "a\nb"};
  const std::string working = "/tmp/\xc3\x28 folder";
  Launches launches(first);
  std::atomic<bool> handed{false};
  std::thread later([&] { handed = SingleInstance(folder).hand_over({arguments, working}); });
  ASSERT_TRUE(launches.wait_for(1));
  later.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(launches.got[0].arguments, arguments);
  EXPECT_EQ(launches.got[0].working_folder, working);
}

TEST_F(InstanceFolder, APeerThatTricklesIsCutOffAtTheDeadlineWhileTheLoopGoesOn) {
  const auto folder = root_ / "app";
  SingleInstance first(folder);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.failure();
  Launches launches(first);  // the 2 s deadline of the program
  const std::string message = std::string(handover_mark) + "/slow" + '\0' + "--arg" + '\0';
  std::atomic<int> sent{0};
  std::string answer;
  std::thread slow([&] {
    const int fd = connect_to(folder);
    // One byte every 1.5 s, until the primary answers and closes.
    for (char c : message) {
      if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) break;
      ++sent;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1500) > 0) {
        answer = answer_of(fd);
        break;
      }
    }
    close(fd);
  });
  // Meanwhile a real second launch is read and handed on at once.
  while (sent == 0) std::this_thread::yield();
  std::atomic<bool> handed{false};
  std::thread later([&] { handed = SingleInstance(folder).hand_over({{"--quick"}, "/quick"}); });
  ASSERT_TRUE(launches.wait_for(1));
  EXPECT_EQ(launches.got[0].arguments, std::vector<std::string>{"--quick"});
  later.join();
  EXPECT_TRUE(handed);
  EXPECT_LT(sent, 2) << "the quick launch waited for the slow peer";

  // The slow one is cut off at its deadline, after its second byte: it
  // still brings the windows back, with none of its values.
  ASSERT_TRUE(launches.wait_for(2));
  slow.join();
  EXPECT_EQ(sent, 2);
  EXPECT_EQ(answer, "k");
  EXPECT_TRUE(launches.got[1].arguments.empty());
  EXPECT_EQ(launches.got[1].working_folder, "");
}

TEST_F(InstanceFolder, AMessagePastTheCapIsCutOffAndEveryOtherPeerOfTheUserIsAnswered) {
  const auto folder = root_ / "app";
  SingleInstance first(folder);
  ASSERT_EQ(first.role(), SingleInstance::Role::Primary) << first.failure();
  Launches launches(first);
  struct Case {
    std::string name;
    std::string bytes;
  };
  const std::string mark(handover_mark);
  const std::string whole_at_cap = mark + "/w" + '\0' + std::string(max_handover - mark.size() - 4, 'a') + '\0';
  ASSERT_EQ(whole_at_cap.size(), max_handover);
  const std::vector<Case> cases = {
      {"whole, but past the cap", whole_at_cap + "b" + '\0'},
      {"not a message", "hello"},
      {"nothing at all", ""},
      {"whole, exactly at the cap", whole_at_cap},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::string answer;
    std::thread peer([&] {
      const int fd = connect_to(folder);
      std::size_t done = 0;
      const std::string& bytes = cases[i].bytes;
      while (done < bytes.size()) {
        const ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += std::size_t(n);
      }
      shutdown(fd, SHUT_WR);
      answer = answer_of(fd);
      close(fd);
    });
    ASSERT_TRUE(launches.wait_for(i + 1)) << cases[i].name;
    peer.join();
    EXPECT_EQ(answer, "k") << cases[i].name;
  }
  for (std::size_t i = 0; i + 1 < cases.size(); ++i) {
    EXPECT_TRUE(launches.got[i].arguments.empty() && launches.got[i].working_folder.empty()) << cases[i].name;
  }
  EXPECT_EQ(launches.got[3].working_folder, "/w");
  ASSERT_EQ(launches.got[3].arguments.size(), 1u);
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
