// Coverage for the fuzzer: the code is built by GCC with
// -fsanitize-coverage=trace-pc,trace-cmp (its C++23 library is beyond
// clang 14), and every basic block calls this hook. It counts edges (this
// block after the previous one) in the fuzzer's extra counters, which
// libFuzzer reads as its coverage; the comparisons go to libFuzzer's own
// trace-cmp hooks.
#include <cstdint>

extern "C" {

__attribute__((section("__libfuzzer_extra_counters"), used)) unsigned char tesk_edge_counters[1 << 16];

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void __sanitizer_cov_trace_pc() {
  static thread_local std::uintptr_t previous = 0;
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t edge = (pc ^ (pc >> 17) ^ (previous << 1)) & 0xffff;
  previous = pc;
  unsigned char& c = tesk_edge_counters[edge];
  if (c != 255) ++c;
}

}  // extern "C"

extern "C" {
// GCC also reports comparisons of floating-point values, which libFuzzer does
// not take: they add nothing here.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}
}
