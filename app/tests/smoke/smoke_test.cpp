// The program as it runs: the real executable with an empty home folder, and
// the same start-up in this process with the real web content, where the
// pages' calls can be watched.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "testkit/main_thread_wait.hpp"
#include "core/src/start.hpp"
#include "framework/gtk/gtk_app.hpp"

extern char** environ;

namespace tesk {
namespace web {
std::span<const framework::Asset> assets();
}
namespace {

using namespace std::chrono_literals;

class Home {
 public:
  Home() {
    char pattern[] = "/tmp/tesk-app-smoke-XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
  }
  ~Home() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path logs() const { return root_ / ".local/state/app.tesk.desktop/logs"; }

 private:
  std::filesystem::path root_;
};

// Starts the executable with `arguments` in `folder` (the test's own when empty).
pid_t start_program(std::vector<std::string> arguments = {}, const std::filesystem::path& folder = {}) {
  pid_t pid = 0;
  std::vector<char*> argv{const_cast<char*>(TESK_EXECUTABLE)};
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const int made = posix_spawn(&pid, TESK_EXECUTABLE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return made == 0 ? pid : -1;
}

// A second launch whose argument and working folder are bytes that are not
// UTF-8, as a shell in a Latin-1 folder would give them.
pid_t start_second_launch_not_in_utf8(const std::filesystem::path& under) {
  const auto folder = under / "caf\xe9";
  std::filesystem::create_directories(folder);
  return start_program({"--open", "r\xe9union\xff.txt"}, folder);
}

// The exit status of `pid`, or nothing when it still runs after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

TEST(Program, StartsWithAnEmptyHomeShowsOpeningAndHandsASecondLaunchOver) {
  Home home;
  const pid_t pid = start_program();
  ASSERT_GT(pid, 0);
  std::string windows;
  for (int i = 0; i < 300 && windows.empty(); ++i) {
    windows = shell("xdotool search --onlyvisible --name '^Tesk$' 2>/dev/null");
    if (windows.empty()) std::this_thread::sleep_for(100ms);
  }
  // One visible window titled "Tesk": "opening" ("session" stays hidden).
  EXPECT_EQ(std::count(windows.begin(), windows.end(), '\n'), 1) << windows;

  const pid_t second = start_second_launch_not_in_utf8(home.root());
  ASSERT_GT(second, 0);
  EXPECT_EQ(wait_exit(second, 20s), 0);  // handed over and ended
  EXPECT_FALSE(wait_exit(pid, 1s).has_value());  // the first one goes on

  kill(pid, SIGTERM);
  EXPECT_EQ(wait_exit(pid, 20s), 0);
  EXPECT_TRUE(std::filesystem::exists(home.logs() / "tesk.log"));
  EXPECT_FALSE(std::filesystem::exists(home.logs() / "run-mark"));  // a clean end
}

// Forwards a page's answer and notes it.
class NotedReply final : public framework::Reply {
 public:
  using Note = std::function<void(const std::string&, const std::expected<framework::Json, std::string>&)>;
  NotedReply(framework::ReplyHandle inner, std::string window, Note note)
      : inner_(std::move(inner)), window_(std::move(window)), note_(std::move(note)) {}
  ~NotedReply() override { reject_if_unanswered(); }

 protected:
  void deliver(std::expected<framework::Json, std::string> answer) override {
    note_(window_, answer);
    if (answer) {
      inner_->resolve(*answer);
    } else {
      inner_->reject(answer.error());
    }
  }

 private:
  framework::ReplyHandle inner_;
  std::string window_;
  Note note_;
};

template <class F>
auto on_main(framework::App& app, F fn) {
  return testkit::wait_on(app.main_thread(), std::move(fn));
}

TEST(Program, BothPagesGreetASecondLaunchReopensAndClosingOpeningQuits) {
  // A build without the web content (the sanitizer build) has no pages to greet.
  if (web::assets().empty()) GTEST_SKIP() << "built without the web content";
  Home home;
  std::mutex mutex;
  std::map<std::string, framework::Json> greetings;
  std::vector<std::string> failures;
  std::thread driver;

  RunOptions options;
  options.assets = web::assets();
  options.runner = [&](framework::AppConfig config, framework::Handlers handlers) {
    auto command = handlers.command;
    handlers.command = [&, command](const framework::Call& call) {
      if (call.command != "greet_core") return command(call);
      framework::Call noted = call;
      noted.reply = std::make_shared<NotedReply>(call.reply, call.window, [&](const std::string& w, const auto& a) {
        std::lock_guard lock(mutex);
        greetings[w] = a ? *a : framework::Json(a.error());
      });
      return command(noted);
    };
    auto set_up = handlers.setup;
    handlers.setup = [&, set_up](framework::App& app) {
      auto done = set_up(app);
      driver = std::thread([&] {
        auto check = [&](bool ok, const std::string& what) {
          if (!ok) failures.push_back(what);
        };
        bool greeted = false;
        for (int i = 0; i < 300 && !greeted; ++i) {
          {
            std::lock_guard lock(mutex);
            greeted = greetings.size() == 2;
          }
          if (!greeted) std::this_thread::sleep_for(100ms);
        }
        {
          std::lock_guard lock(mutex);
          for (const std::string label : {"opening", "session"}) {
            check(greetings[label].dump() == R"({"version":"0.1.18","window":")" + label + R"("})",
                  label + " greeting: " + greetings[label].dump());
          }
        }
        auto shown = on_main(app, [&] {
          auto* o = app.window("opening");
          return o && o->is_visible() && o->title() == "Tesk" && !app.window("session")->is_visible();
        });
        check(shown, "the opening window is not shown as configured");

        // Collapsed windows come back with a second launch of the real executable.
        on_main(app, [&] { app.window("opening")->hide(); });
        const pid_t second = start_second_launch_not_in_utf8(home.root());
        check(second > 0 && wait_exit(second, 20s) == 0, "the second launch did not end at once");
        bool back = false;
        for (int i = 0; i < 100 && !back; ++i) {
          back = on_main(app, [&] { return app.window("opening")->is_visible(); });
          if (!back) std::this_thread::sleep_for(100ms);
        }
        check(back, "the second launch did not bring the opening window back");

        // Without a tray, closing "opening" is the quit.
        on_main(app, [&] { app.window("opening")->close(); });
      });
      return done;
    };
    return framework::gtk::run(std::move(config), std::move(handlers));
  };
  const int code = run(std::move(options));
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
  EXPECT_FALSE(std::filesystem::exists(home.logs() / "run-mark"));
}

}  // namespace
}  // namespace tesk
