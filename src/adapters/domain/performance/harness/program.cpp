#include "adapters/domain/performance/harness/program.hpp"

#include "util/regex.hpp"

namespace quorvane::adapters::performance::harness {

// <algorithm> and <cstring> serve the sorted map printer and the bit-pattern consumer of floating results.
const std::string_view PRELUDE = R"HT(#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cmath>
#include <chrono>
#include <vector>
#include <string>
#include <thread>
#include <algorithm>
#include <cstring>
)HT";

const std::string_view TEMPLATE = R"HT(<<PRELUDE>>
<<SOURCE>>

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "bench";
    if (mode[0] == 'c') {
        unsigned long N;
        while (std::scanf("%lu", &N) == 1) {
<<BUILD>>
            auto r = <<CALL>>;
<<SERIALIZE>>
            std::puts("#end"); std::fflush(stdout);
        }
        return 0;
    }
    if (mode[0] == 'r') {
        unsigned long N = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096UL;
<<BUILD>>
        const int NT = 4;
        std::thread th[NT];
        volatile long long sinks[NT];
        for (int t = 0; t < NT; ++t) sinks[t] = 0;
        for (int t = 0; t < NT; ++t)
            th[t] = std::thread([&, t]{ auto r = <<CALL>>; sinks[t] += <<CONSUME>>; });
        for (int t = 0; t < NT; ++t) th[t].join();
        (void)sinks;
        return 0;
    }
    unsigned long N = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000000UL;
    int reps = argc > 3 ? std::atoi(argv[3]) : 12;
<<BUILD>>
    volatile long long sink = 0;
    for (int w = 0; w < 3; ++w) { auto r = <<CALL>>; sink += <<CONSUME>>; }
    for (int rr = 0; rr < reps; ++rr) {
        auto t0 = std::chrono::steady_clock::now();
        auto r = <<CALL>>;
        auto t1 = std::chrono::steady_clock::now();
        sink += <<CONSUME>>;
        std::printf("%.6f\n", std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    (void)sink;
    { std::FILE* mf = std::fopen("/proc/self/status", "r");
      if (mf) { char ln[128]; long hwm = 0;
        while (std::fgets(ln, sizeof ln, mf)) if (std::sscanf(ln, "VmHWM: %ld kB", &hwm) == 1) break;
        std::fclose(mf); std::fprintf(stderr, "MEM_KB %ld\n", hwm); } }
    return 0;
}
)HT";

std::string neutralize_main(std::string_view source) {
  static const util::Regex MAIN_RE(R"(\bint\s+main\s*\()");
  std::string out;
  std::size_t last = 0;
  MAIN_RE.for_each(source, [&](const util::RegexMatch& m) {
    out.append(source.substr(last, m.start() - last));
    out += "int _quorvane_user_main(";
    last = m.end();
    return true;
  });
  out.append(source.substr(last));
  return out;
}

std::string fill_template(const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(TEMPLATE.size() + 4096);
  std::size_t i = 0;
  while (i < TEMPLATE.size()) {
    std::size_t open = TEMPLATE.find("<<", i);
    if (open == std::string_view::npos) break;
    std::size_t close = TEMPLATE.find(">>", open + 2);
    if (close == std::string_view::npos) break;
    out.append(TEMPLATE.substr(i, open - i));
    auto it = values.find(TEMPLATE.substr(open + 2, close - open - 2));
    if (it == values.end()) {
      out.append(TEMPLATE.substr(open, close + 2 - open));
    } else {
      out += it->second;
    }
    i = close + 2;
  }
  out.append(TEMPLATE.substr(i));
  return out;
}

}  // namespace quorvane::adapters::performance::harness
