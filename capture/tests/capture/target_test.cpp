// Target resolution over the process layer: the simulated world for the rules,
// and the real /proc layer for a child process found by name and its exit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "testkit/named_child.hpp"
#include "base/src/log.hpp"
#include "capture/src/sessions.hpp"
#include "capture/src/target.hpp"
#include "fixture.hpp"

using namespace tesk::capture;
using tesk::sim::Call;
using tesk::sim::ProcessSpec;
using tesk::sim::ScopedWorld;
namespace fs = std::filesystem;

TEST(Target, RootsByNameAndTheirTree) {
  ScopedWorld world;
  world->add_process(ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
  world->add_process(ProcessSpec{.pid = 900, .parent = 1, .path = "/Applications/Reuniao.app/Contents/MacOS/reuniao.app"});
  for (int child : {901, 902, 903})
    world->add_process(ProcessSpec{.pid = child, .parent = 900, .path = "/Applications/Reuniao.app/Contents/MacOS/reuniao.app"});
  world->add_process(ProcessSpec{.pid = 904, .parent = 903, .path = "/Applications/Reuniao.app/helper"});
  world->add_process(ProcessSpec{.pid = 905, .parent = 1, .path = "/usr/bin/other"});

  // Case differs only in ASCII letters; children under a same-named parent do not count.
  auto target = resolve_target("REUNIAO.APP");
  ASSERT_TRUE(target.has_value()) << target.error().text();
  EXPECT_EQ(target->pid, 900u);
  auto entries = snapshot();
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(tree_of(*entries, 900), (std::set<std::uint32_t>{900, 901, 902, 903, 904}));
  EXPECT_EQ(tree_of(*entries, 12345), (std::set<std::uint32_t>{12345}));

  EXPECT_EQ(resolve_target("reuniao").error(), TargetError::not_running());
  EXPECT_FALSE(same_name("reuniao.ü", "REUNIAO.Ü"));  // only ASCII letters fold
}

TEST(Target, TwoIndependentInstancesAreAmbiguous) {
  ScopedWorld world;
  world->add_process(ProcessSpec{.pid = 1, .parent = 0, .path = "/sbin/launchd"});
  world->add_process(ProcessSpec{.pid = 910, .parent = 1, .path = "/apps/Conversa"});
  world->add_process(ProcessSpec{.pid = 911, .parent = 4000, .path = "/apps/Conversa"});  // parent already gone
  tesk::log::ScopedCapture logs;
  auto target = resolve_target("Conversa");
  ASSERT_FALSE(target.has_value());
  EXPECT_EQ(target.error(), TargetError::ambiguous(2));
  EXPECT_EQ(target.error().text(), "2 root instances have that name");
  EXPECT_EQ(logs->messages("tesk_capture::target"),
            (std::vector<std::string>{
                "capture target: root of several: pid=910 window=unknown parent_exists=true parent_exe=launchd",
                "capture target: root of several: pid=911 window=unknown parent_exists=false"}));
}

TEST(Target, TheExitIsSeenByEveryCopy) {
  ScopedWorld world;
  world->add_process(ProcessSpec{.pid = 920, .parent = 1, .path = "/apps/Call"});
  auto target = resolve_target("Call");
  ASSERT_TRUE(target.has_value());
  Target copy = *target;
  EXPECT_FALSE(target->has_ended());
  world->end_process(920);
  EXPECT_TRUE(copy.has_ended());    // this copy takes the one-shot event
  EXPECT_TRUE(target->has_ended());  // and the other sees the shared flag
  EXPECT_TRUE(copy.has_ended());
}

TEST(Target, ProcessOpenRefusals) {
  ScopedWorld world;
  world->add_process(ProcessSpec{.pid = 930, .parent = 1, .path = "/apps/Call"});
  world->add_process(ProcessSpec{.pid = 931, .parent = 1, .path = "/apps/Other"});
  // Gone before the watch: not running, not a kevent error.
  EXPECT_EQ(Process::open(939, "Call").error(), TargetError::not_running());
  // The pid now belongs to another program.
  EXPECT_EQ(Process::open(931, "Call").error(), TargetError::not_running());
  world->inject({.call = Call::Kqueue, .status = EMFILE, .times = 1});
  EXPECT_EQ(Process::open(930, "Call").error().text(), "the processes could not be read: kqueue: errno 24");
  world->inject({.call = Call::Kevent, .status = EPERM, .times = 1});
  EXPECT_EQ(Process::open(930, "Call").error().text(), "the processes could not be read: kevent: errno 1");
  world->inject({.call = Call::ProcPidPath, .object = 930, .times = 1});
  EXPECT_EQ(Process::open(930, "Call").error(),
            TargetError::unreadable("proc_pidpath: the path of the root was not read"));
  // Every refused open closed its event queue.
  EXPECT_EQ(world->inventory().kqueues, 0u);
  world->inject({.call = Call::ProcListAllPids, .status = EACCES, .times = 1});
  EXPECT_EQ(snapshot().error().text(), "the processes could not be read: proc_listallpids: errno 13");
}

TEST(Target, TheListBufferDoublesWhenProcessesAppearWhileListing) {
  ScopedWorld world;
  world->add_process(ProcessSpec{.pid = 940, .parent = 1, .path = "/apps/Call"});
  world->grow_pid_list_after_count(200);  // more than the count + 64
  auto entries = snapshot();
  ASSERT_TRUE(entries.has_value());
  // The newcomers cannot be read and are left out; the listed ones are all there.
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ(entries->back(), (ProcessEntry{"Call", 940, 1}));
}

namespace {
using tesk::testkit::NamedChild;
}  // namespace

TEST(Target, TheRealProcessLayerFindsAChildByNameAndSeesItsExit) {
  const std::string name = "TeskCall" + std::to_string(::getpid());
  NamedChild child(name);
  ASSERT_GT(child.pid, 0);
  std::expected<Target, TargetError> target = std::unexpected(TargetError::not_running());
  for (int attempt = 0; attempt < 500 && !target; ++attempt) {
    target = resolve_target("teskcall" + std::to_string(::getpid()));
    if (!target) ::usleep(10000);  // until the child has exec'd
  }
  ASSERT_TRUE(target.has_value()) << target.error().text();
  EXPECT_EQ(target->pid, std::uint32_t(child.pid));
  EXPECT_FALSE(target->has_ended());
  ::kill(child.pid, SIGTERM);
  bool ended = false;
  for (int attempt = 0; attempt < 1000 && !ended; ++attempt) {
    ended = target->has_ended();
    if (!ended) ::usleep(10000);
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(target->has_ended());
}
