// The child of the kill test: rewrites the diagnostics queue it is given.
//   diagnostics_rewrite_child PATH hold N     removes the first N entries, and
//       between writing the side file and the rename says "renaming" on its
//       standard output and waits to be killed;
//   diagnostics_rewrite_child PATH churn      appends and removes reports in a
//       loop until it is killed, saying "ready" once it has begun.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "core/src/diagnostics.hpp"

int main(int argc, char** argv) {
  using namespace tesk::diagnostics;
  if (argc < 3) return 2;
  DiagnosticQueue queue{std::filesystem::path(argv[1])};
  const std::string mode = argv[2];
  const Build build = *Build::current("0.1.18");
  if (mode == "hold" && argc == 4) {
    queue.set_before_rename_for_tests([] {
      (void)::write(1, "renaming\n", 9);
      std::this_thread::sleep_for(std::chrono::minutes(5));
    });
    queue.remove_first(static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10)));
    return 0;
  }
  if (mode == "churn") {
    (void)::write(1, "ready\n", 6);
    for (unsigned long i = 0;; ++i) {
      (void)queue.enqueue_at(build.window_error("Churn" + std::to_string(i), std::nullopt, std::nullopt), i);
      queue.remove_first(1);
    }
  }
  return 2;
}
