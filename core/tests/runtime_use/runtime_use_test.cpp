// Closures that own a std::string and a shared_ptr, named before the co_await
// that hands them to blocking() or on_main(): each is destroyed exactly once
// (g++ 12 destroys such a closure twice when it is made inside the co_await
// expression; the sanitizer build shows that as a double free, and the count
// of the shared pointer below would drop below its true value).
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/src/runtime.hpp"
#include "base/src/task.hpp"

namespace tesk {
namespace {

using namespace std::chrono_literals;

// Longer than the small-string buffer, so the text lives on the heap.
const std::string kLabel = "a window label long enough to be kept on the heap";

Async<std::string> through_blocking(std::string label, std::shared_ptr<int> token) {
  auto job = [label, token] { return label + " / " + std::to_string(*token) + " / " + std::to_string(token.use_count()); };
  auto first = co_await blocking(std::move(job));
  // A second, mutable closure that moves its string out.
  auto take = [label = std::move(label)]() mutable { return std::move(label); };
  auto second = co_await blocking(std::move(take));
  co_return first + " | " + second;
}

Async<std::string> through_main(MainThread& main, std::string label, std::shared_ptr<int> token) {
  auto job = [&main, label, token] {
    return (main.is_current() ? "main: " : "elsewhere: ") + label + " / " + std::to_string(*token);
  };
  auto text = co_await on_main(main, std::move(job));
  co_return text;
}

TEST(RuntimeUse, ANamedClosureWithAStringGoesThroughBlockingIntact) {
  Runtime rt(4);
  auto token = std::make_shared<int>(7);
  // Several at once, so the closures' copies cross threads.
  std::vector<Task<std::string>> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back(spawn(rt.executor(), through_blocking(kLabel, token)));
  for (auto& task : tasks) {
    auto text = rt.block_on(task.join());
    ASSERT_TRUE(text.has_value());
    // The closure's own copy of the token is among the owners while it runs.
    EXPECT_TRUE(text->starts_with(kLabel + " / 7 / ")) << *text;
    EXPECT_TRUE(text->ends_with(" | " + kLabel)) << *text;
  }
  tasks.clear();
  EXPECT_EQ(token.use_count(), 1);  // every copy released, none twice
}

TEST(RuntimeUse, ANamedClosureWithAStringGoesThroughTheMainThreadIntact) {
  Runtime rt(2);
  PumpedMainThread main;
  auto token = std::make_shared<int>(3);
  std::vector<Task<std::string>> tasks;
  for (int i = 0; i < 8; ++i) tasks.push_back(spawn(rt.executor(), through_main(main, kLabel, token)));
  ASSERT_TRUE(main.run_until([&] {
    for (auto& t : tasks)
      if (!t.is_finished()) return false;
    return true;
  }, 60s));
  for (auto& task : tasks) {
    auto text = rt.block_on(task.join());
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "main: " + kLabel + " / 3");
  }
  tasks.clear();
  EXPECT_EQ(token.use_count(), 1);
}

}  // namespace
}  // namespace tesk
