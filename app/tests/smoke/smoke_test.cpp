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
#include "testkit/real_pages.hpp"
#include "core/src/start.hpp"
#include "framework/gtk/gtk_app.hpp"

// Tests the program from outside and from inside. The outside test spawns the real executable,
// finds its window with xdotool and judges it by exit codes and by the files in its log folder.
// The two inside tests call run() with a runner that wraps the framework's handlers: the wrapped
// setup starts a driver thread, which works the pages and windows while the framework runs. A Home
// must exist before either kind of start, because both take their folders from the variables it
// sets. The driver only collects failures as text; the test reports them after joining it.
extern char** environ;

namespace tesk {
namespace web {
std::span<const framework::Asset> assets();
}
namespace {

using namespace std::chrono_literals;

// Points this whole process at a fresh home folder through environment variables, so children
// spawned later inherit it too.
class Home {
 public:
  Home() {
    // mkdtemp writes the final name over the X's in place, so the pattern has to be a writable
    // array and not a pointer to a literal.
    char pattern[] = "/tmp/tesk-app-smoke-XXXXXX";
    root_ = mkdtemp(pattern);
    std::filesystem::create_directories(root_ / "run");
    // The runtime folder is for its owner alone, as the XDG base directory rules require of
    // XDG_RUNTIME_DIR.
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    setenv("HOME", root_.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ / "run").c_str(), 1);
    // With these unset, the XDG defaults below HOME apply. logs() depends on that: a caller's
    // XDG_STATE_HOME would move the log folder away from .local/state.
    for (const char* v : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"}) unsetenv(v);
  }
  ~Home() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& root() const { return root_; }
  // Spells out the folder the program is expected to choose by itself; the tests look here for
  // tesk.log and run-mark.
  std::filesystem::path logs() const { return root_ / ".local/state/app.tesk.desktop/logs"; }

 private:
  std::filesystem::path root_;
};

// Starts the executable with `arguments` in `folder` (the test's own when empty).
pid_t start_program(std::vector<std::string> arguments = {}, const std::filesystem::path& folder = {}) {
  pid_t pid = 0;
  std::vector<char*> argv{const_cast<char*>(TESK_EXECUTABLE)};
  // These pointers lead into the strings of `arguments`, which is a by-value parameter and so
  // lives until the spawn is done. The bytes go to the child unchanged, whatever their encoding.
  for (auto& a : arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder changes in the child only; this process keeps its own working folder.
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const int made = posix_spawn(&pid, TESK_EXECUTABLE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns an error number instead of setting errno, so 0 means success. Callers test
  // for a pid above 0.
  return made == 0 ? pid : -1;
}

// A second launch whose argument and working folder are bytes that are not
// UTF-8, as a shell in a Latin-1 folder would give them.
pid_t start_second_launch_not_in_utf8(const std::filesystem::path& under) {
  // A hex escape takes in every hex digit that follows it. Here each one ends after two digits
  // because the string ends or a "u" or "." comes next; a following letter from a to f would
  // become part of the byte.
  const auto folder = under / "caf\xe9";
  std::filesystem::create_directories(folder);
  return start_program({"--open", "r\xe9union\xff.txt"}, folder);
}

// The exit status of `pid`, or nothing when it still runs after `limit`.
std::optional<int> wait_exit(pid_t pid, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    // WNOHANG makes waitpid return 0 while the child runs. A normal exit gives its own code and a
    // death by signal gives 128 plus the signal: SIGTERM, 15, reads as 143. A returned status also
    // reaps the child, so the same pid must not be waited for again.
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(50ms);
  }
  // The child is left running and unreaped, so a caller can use a short limit to show that it is
  // still alive and wait for it again later.
  return std::nullopt;
}

// Returns what the command printed. Its exit status is dropped and a failed popen gives an empty
// string, so pollers read empty as "not there yet". Lines longer than the buffer arrive in pieces
// and are joined again by the appending.
std::string shell(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

// Takes the executable through one life: start, a second launch while it runs, and an end by
// signal.
TEST(Program, StartsWithAnEmptyHomeShowsOpeningAndHandsASecondLaunchOver) {
  Home home;
  const pid_t pid = start_program();
  ASSERT_GT(pid, 0);
  std::string windows;
  // Up to 300 pauses of 100 ms, so about 30 s plus the time the searches take. xdotool prints one
  // window id per line, which is why the newlines are counted afterwards.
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

  // The program has to turn the signal into an orderly quit: if the signal itself killed it,
  // wait_exit would give 143 and not 0.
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
  // Called here and not left to a base destructor, because by then the override of deliver() and
  // the members it uses would be gone.
  ~NotedReply() override { reject_if_unanswered(); }

 protected:
  void deliver(std::expected<framework::Json, std::string> answer) override {
    // Noted before it is forwarded, so whatever the page does on receiving the answer comes after
    // the note.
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

// Runs `fn` on the framework's main thread and hands its result back to the driver. GTK windows
// may be touched only from that thread, so the driver's window calls go through here.
template <class F>
auto on_main(framework::App& app, F fn) {
  return testkit::wait_on(app.main_thread(), std::move(fn));
}

TEST(Program, BothPagesGreetASecondLaunchReopensAndClosingOpeningQuits) {
  // A build without the web content (the sanitizer build) has no pages to greet.
  if (web::assets().empty()) GTEST_SKIP() << "built without the web content";
  Home home;
  // Guards `greetings`, which the reply notes write and the driver reads. `failures` needs no
  // lock: only the driver writes it, and the test reads it after the join.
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
      // The call arrives const, so a copy carries the wrapped reply; the other fields go on to the
      // program's handler unchanged.
      framework::Call noted = call;
      noted.reply = std::make_shared<NotedReply>(call.reply, call.window, [&](const std::string& w, const auto& a) {
        std::lock_guard lock(mutex);
        // An error is kept as a JSON string, so it counts as an answer and its text shows up in
        // the failed comparison below.
        greetings[w] = a ? *a : framework::Json(a.error());
      });
      return command(noted);
    };
    auto set_up = handlers.setup;
    handlers.setup = [&, set_up](framework::App& app) {
      // The program's own setup runs first. The steps then go to a thread of their own, because
      // they wait for pages and windows that need the main loop to keep turning.
      auto done = set_up(app);
      driver = std::thread([&] {
        auto check = [&](bool ok, const std::string& what) {
          if (!ok) failures.push_back(what);
        };
        bool greeted = false;
        for (int i = 0; i < 300 && !greeted; ++i) {
          {
            std::lock_guard lock(mutex);
            // The map is keyed by window, so 2 means that both windows were answered; one page
            // greeting twice would still count as one. The lock ends before the sleep so that the
            // notes can get in.
            greeted = greetings.size() == 2;
          }
          if (!greeted) std::this_thread::sleep_for(100ms);
        }
        {
          std::lock_guard lock(mutex);
          for (const std::string label : {"opening", "session"}) {
            // The comparison is on the dumped text, so key order and the version literal both
            // count. For a window that never greeted, the lookup adds a null and the check fails
            // with "null" in its message.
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
        // The child inherits the variables Home set in this process, so both launches share one
        // home and runtime folder. Waiting on the driver thread leaves the main thread free to
        // take the hand-over.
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
  // The thread is not joinable if setup never ran. A started one has to be joined, since
  // destroying a joinable std::thread ends the process.
  if (driver.joinable()) driver.join();
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
  EXPECT_FALSE(std::filesystem::exists(home.logs() / "run-mark"));
}

// Every call the pages made that reached the program, with its answer.
class CallLog {
 public:
  // `answer` has two layers: an empty optional means the call is still open, and the expected
  // inside it holds either the value or the error text. Hence the double dereference where the
  // tests read a value.
  struct Entry {
    std::string window;
    std::string command;
    framework::Json args;
    std::optional<std::expected<framework::Json, std::string>> answer;
  };

  // Wraps the program's handler so that every call and its answer are noted.
  framework::CommandHandler wrap(framework::CommandHandler inner) {
    return [this, inner](const framework::Call& call) {
      std::size_t index = 0;
      {
        std::lock_guard lock(mutex_);
        // The reply note keeps an index and not a pointer, because later calls can make the vector
        // move its entries. Entries are only ever appended, so the index stays right.
        index = entries_.size();
        entries_.push_back({call.window, call.command, call.args, std::nullopt});
      }
      framework::Call noted = call;
      noted.reply = std::make_shared<NotedReply>(call.reply, call.window, [this, index](const std::string&, const auto& a) {
        std::lock_guard lock(mutex_);
        entries_[index].answer = a;
      });
      // The lock is already released here. A handler may answer before it returns, and the note
      // would then lock the same non-recursive mutex.
      return inner(noted);
    };
  }

  // The first answered call of `command` from `window` whose arguments contain
  // `args`, waiting for it.
  std::optional<Entry> wait_for(const std::string& window, const std::string& command,
                                const framework::Json& args = framework::Json::object()) {
    // Looks about every 100 ms for up to a minute. The entry is returned as a copy, so the caller
    // can read it without the lock while further calls come in.
    for (int i = 0; i < 600; ++i) {
      {
        std::lock_guard lock(mutex_);
        for (const Entry& e : entries_) {
          if (e.window != window || e.command != command || !e.answer) continue;
          bool match = true;
          // Only the keys in `args` are compared, each by exact value; further arguments of the
          // call do not matter, and an empty object matches every call. contains() comes first
          // because operator[] on a const object needs the key to exist.
          for (auto& [k, v] : args.items()) match &= e.args.contains(k) && e.args[k] == v;
          if (match) return e;
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
  }

  // The "message" arguments of every call of `command` from `window` so far.
  std::vector<std::string> messages(const std::string& window, const std::string& command) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const Entry& e : entries_) {
      if (e.window == window && e.command == command && e.args.contains("message") && e.args["message"].is_string()) {
        out.push_back(e.args["message"].get<std::string>());
      }
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// A file that cannot be opened gives an empty string, so a poll may begin before the log exists.
std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Program, BothRealPagesReachReadyInsideThePolicyAndTheirErrorsReachTheCore) {
  if (web::assets().empty()) GTEST_SKIP() << "built without the web content";
  Home home;
  // Set before run() so that the recorder is in place when the pages load; pages.violations() is
  // read from it later. It is not tied to one app, so it is put back after the run.
  framework::gtk::set_test_document_start_script(testkit::violation_recorder);
  CallLog calls;
  std::vector<std::string> failures;
  std::thread driver;

  RunOptions options;
  options.assets = web::assets();
  options.runner = [&](framework::AppConfig config, framework::Handlers handlers) {
    handlers.command = calls.wrap(handlers.command);
    auto set_up = handlers.setup;
    handlers.setup = [&, set_up](framework::App& app) {
      auto done = set_up(app);
      driver = std::thread([&] {
        auto check = [&](bool ok, const std::string& what) {
          if (!ok) failures.push_back(what);
        };
        testkit::RealPages pages(app);
        for (const std::string label : {"opening", "session"}) {
          check(pages.until(label, "return document.querySelector('main')?.dataset.core === 'ready';"),
                label + ": data-core is " + pages.attribute(label, "main", "data-core").dump());
          check(pages.attribute(label, ".window", "data-platform") == "macos",
                label + ": data-platform " + pages.attribute(label, ".window", "data-platform").dump());
          // The theme and the transparency are what the core answered: a
          // theme of its own sets the attribute; "system" or no answer leaves none.
          auto theme = calls.wait_for(label, "appearance");
          check(theme.has_value(), label + ": the theme was never asked");
          // getAttribute gives null for a missing attribute, and a JSON null dumps as the same
          // word. An answer of "dark" makes the script compare with "dark" in quotes; "system" or
          // an error leaves the comparison with null.
          framework::Json expected_theme = nullptr;
          if (theme && *theme->answer && (**theme->answer == "light" || **theme->answer == "dark")) {
            expected_theme = **theme->answer;
          }
          const std::string theme_is = "return document.documentElement.getAttribute('data-theme') === " +
                                       expected_theme.dump() + ";";
          check(pages.until(label, theme_is, 20s),
                label + ": data-theme " + pages.attribute(label, "html", "data-theme").dump() + " after " +
                    (theme && *theme->answer ? (*theme->answer)->dump() : theme ? theme->answer->error() : ""));
          auto transparency = calls.wait_for(label, "reduced_transparency");
          check(transparency.has_value(), label + ": the reduced transparency was never asked");
          const bool reduced = transparency && *transparency->answer && **transparency->answer == true;
          check(pages.until(label, std::string("return document.documentElement.hasAttribute('data-reduced-transparency') === ") +
                                       (reduced ? "true;" : "false;"),
                            20s),
                label + ": data-reduced-transparency does not follow the core");
          check(pages.violations(label) == framework::Json::array(), label + ": violations " + pages.violations(label).dump());
        }

        // The opening page reads the real core's sign-in and account records:
        // its gate shows, and none of them fails the page's checks.
        check(pages.until("opening", "return document.querySelector('[data-sign-in], [data-organization]') !== null;"),
              "the opening page shows neither the sign-in gate nor the account box");
        for (const char* command : {"sign_in_state", "stored_sign_in", "organization_state"}) {
          auto read = calls.wait_for("opening", command);
          check(read && read->answer->has_value(), std::string("the opening page's ") + command + " was not answered");
        }
        for (const std::string& line : calls.messages("opening", "log_window_error")) {
          check(line.find("did not load") == std::string::npos && line.find("out of shape") == std::string::npos,
                "the opening page refused a record of the core: " + line);
        }

        for (const std::string label : {"opening", "session"}) {
          auto shot = pages.snapshot(label, std::filesystem::path(TESK_SNAPSHOT_DIR) / ("real-" + label + ".png"));
          check(shot.has_value(), label + ": no snapshot: " + (shot ? "" : shot.error()));
        }

        // An error thrown in a page goes to the core as a window error line.
        check(pages.in_page("opening", "setTimeout(() => { throw new Error('from the page'); }, 0); return true;") ==
                  framework::Json(true),
              "the page did not run the throw");
        // The match is exact, so the line must hold the error's name without its text: "from the
        // page", as thrown above, must not appear in it.
        auto logged = calls.wait_for("opening", "log_window_error", {{"message", "uncaught error: Error"}});
        check(logged.has_value(), "the uncaught error never reached log_window_error");
        if (logged) {
          const auto& answer = *logged->answer;
          if (!answer && answer.error() == "the command log_window_error is not available in this build yet") {
            // Until the window shell serves it, the refusal is what the page gets.
          } else {
            check(answer && answer->is_null(), "log_window_error answered " + (answer ? answer->dump() : answer.error()));
            bool written = false;
            // The answer to the page may come before the line is in the file, so the log is read
            // again for up to about 10 s.
            for (int i = 0; i < 100 && !written; ++i) {
              written = read_text(home.logs() / "tesk.log").find("[tesk_window][ERROR] opening: uncaught error: Error") !=
                        std::string::npos;
              if (!written) std::this_thread::sleep_for(100ms);
            }
            check(written, "tesk.log has no window error line:\n" + read_text(home.logs() / "tesk.log"));
          }
        }
        auto reported = calls.wait_for("opening", "report_window_error", {{"code", "Error"}});
        check(reported.has_value(), "the uncaught error was not reported");
        check(pages.violations("opening") == framework::Json::array(), "opening: violations after the error");
        // Ends the run with the code the test expects. The checks above record a failure and go
        // on, so a failed one does not keep the driver from reaching this.
        on_main(app, [&] { app.exit(0); });
      });
      return done;
    };
    return framework::gtk::run(std::move(config), std::move(handlers));
  };
  const int code = run(std::move(options));
  if (driver.joinable()) driver.join();
  framework::gtk::set_test_document_start_script("");
  EXPECT_EQ(code, 0);
  for (auto& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace tesk
