#include "adapters/domain/performance/harness/program.hpp"

#include <algorithm>

#include "adapters/domain/performance/harness/prelude_text.hpp"
#include "util/regex.hpp"
#include "util/strings.hpp"

namespace quorvane::adapters::performance::harness {

// The prelude is a source file of its own (prelude.hpp beside this one), so that compilers and the formatter
// see it as code; the build embeds its text.
const std::string_view PRELUDE(embedded::HARNESS_PRELUDE, sizeof embedded::HARNESS_PRELUDE - 1);

// The line between the prelude and the source opens the region that the sanitizer builds leave unoptimised;
// it runs to the end of the program, so the harness's main holds its calls as written too. The optimize
// pragma leaves out a function forced inline or optimised for size; the attribute pushed makes those
// unoptimised too, under whatever macro they are spelled.
//
// The source is compiled under the name and the line numbers of the user's file, so that whatever it reads
// of its compile context (__FILE__, __LINE__ and their builtins) is what the user's build gives; the
// harness's own code then takes back a name of its own and its line in the program.
//
// Bench mode's first warm-up call writes, on the result channel, the digest of what check mode would print of
// it and the heap it holds and allocates (the protocol's RESULT_PREFIX line), so that the benchmark's sizes
// are compared too. Bench mode with no repetitions probes sizes: from the size given halved ten times up to
// that size, doubling, it times the first call at each and prints each size whose call stayed under the bound
// (argv[4], milliseconds), stopping at the first that did not.
//
// Check mode calls the function twice per input, on inputs built afresh, in one process: the first pass
// prints, the second only sums what it would print, and a line after it says whether the sums agree. On the
// sizes up to the protocol's SHAPES_MAX_SIZE three more passes call it on the other representations of its
// arguments, and a line says whether each printed what the first did. An exception leaving the call is
// printed as its result; the arguments passed by reference or pointer are printed after it, as the call
// left them, and then the process state the call left (errno as the call returned it). Where either side of
// the pair computes with floating values, the sizes up to the protocol's ROUNDING_MAX_SIZE are called once
// more under each other rounding mode a caller may set, each pass printed whole after a line naming it.
const std::string_view TEMPLATE = R"HT(<<PRELUDE>>QUORVANE_SOURCE_BEGIN
#line 1 "<<SOURCE_NAME>>"
<<SOURCE>>

#line <<RESUME_LINE>> "quorvane-harness"
<<COUNTER>>
int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "bench";
    if (mode[0] == 'c') {
        unsigned long N;
        while (std::scanf("%lu", &N) == 1) {
          const unsigned long quorvane_line = N;
          quorvane_held::take_literal(quorvane_line);
          if (!quorvane_held::run_here(quorvane_line)) continue;
          unsigned long long quorvane_sums[5] = {0, 0, 0, 0, 0};
          int quorvane_passes = 2, quorvane_rounds = 0;
          for (int quorvane_pass = 0; quorvane_pass < quorvane_passes + quorvane_rounds; ++quorvane_pass) {
            N = quorvane_line;
            const int quorvane_round = quorvane_pass >= quorvane_passes ? quorvane_pass - quorvane_passes : -1;
            quorvane_held::pass(quorvane_pass, quorvane_round);
            const int quorvane_shape = quorvane_round >= 0 ? 0 : quorvane_held::shape_of(quorvane_pass);
<<BUILD>>
            if (<<SHAPED>>) quorvane_passes = 5;
            if (<<ROUNDED>>) quorvane_rounds = quorvane_held::rounding_count();
<<SHAPE>>
            int quorvane_errno = -1;
            QUORVANE_TRY {
            errno = 0;
            quorvane_held::enter_round(quorvane_round);
            auto r = <<CHECK_CALL>>;
            quorvane_held::leave_round(quorvane_round);
            quorvane_errno = errno;
<<SERIALIZE>>
            } QUORVANE_CATCH("#throw")
            quorvane_held::leave_round(quorvane_round);
<<OBSERVE>>
            // The passes' sums hold the results alone: the state a call leaves is compared between the two
            // programs (the first pass prints it), and a transient thread or descriptor of a loaded machine
            // between two passes of one program is no other result.
            if (quorvane_round < 0) quorvane_sums[quorvane_pass] = quorvane_held::printed().sum;
            quorvane_held::state(quorvane_errno);
            if (quorvane_pass == 0) std::puts("#again");
          }
            quorvane_held::shapes(quorvane_sums, quorvane_passes);
            std::puts(quorvane_sums[0] == quorvane_sums[1] ? "#same" : "#differs");
            std::puts("#end"); std::fflush(stdout);
            quorvane_held::input_done();
        }
        return 0;
    }
    if (mode[0] == 'r') {
        unsigned long N = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 4096UL;
<<BUILD>>
        const int NT = 4;
        std::thread th[NT];
        volatile unsigned long long sinks[NT];
        for (int t = 0; t < NT; ++t) sinks[t] = 0;
        for (int t = 0; t < NT; ++t)
            th[t] = std::thread([&, t]{ <<FRESH>>auto r = <<CALL>>; sinks[t] += <<CONSUME>>; });
        for (int t = 0; t < NT; ++t) th[t].join();
        (void)sinks;
        return 0;
    }
    unsigned long N = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 2000000UL;
    int reps = argc > 3 ? std::atoi(argv[3]) : 12;
    volatile unsigned long long sink = 0;
    if (reps <= 0) {
        const double bound_ms = argc > 4 ? std::atof(argv[4]) : 50.0;
        const unsigned long top = N;
        for (int k = 10; k >= 0; --k) {
            N = top >> k;
            if (N == 0) continue;
            double ms = 0;
            {
<<BUILD>>
            <<FRESH>>auto t0 = std::chrono::steady_clock::now();
            auto r = <<CALL>>;
            auto t1 = std::chrono::steady_clock::now();
            sink += <<CONSUME>>;
            ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
            }
            if (ms >= bound_ms) break;
            std::printf("%lu\n", N); std::fflush(stdout);
        }
        return 0;
    }
<<BUILD>>
    for (int w = 0; w < 3; ++w) {
        <<FRESH>>quorvane_held::count(w == 0);
        auto r = <<CALL>>;
        quorvane_held::count(false);
        if (w == 0) {
            quorvane_held::pass(1, -1);
<<DIGEST>>
        }
        sink += <<CONSUME>>;
    }
    for (int rr = 0; rr < reps; ++rr) {
        <<FRESH>>const quorvane_held::Stamp t0 = quorvane_held::stamp();
        auto r = <<CALL>>;
        quorvane_held::print_time(t0);
        sink += <<CONSUME>>;
    }
    (void)sink;
    { std::FILE* mf = std::fopen("/proc/self/status", "r");
      if (mf) { char ln[128]; long hwm = 0;
        while (std::fgets(ln, sizeof ln, mf)) if (std::sscanf(ln, "VmHWM: %ld kB", &hwm) == 1) break;
        std::fclose(mf); std::fprintf(stderr, "MEM_KB %ld\n", hwm); } }
    return 0;
}
QUORVANE_SOURCE_END
)HT";

bool keeps_source_as_written(std::string_view program) {
  const std::string_view open = "QUORVANE_SOURCE_BEGIN\n";
  const std::string_view close = "\nQUORVANE_SOURCE_END\n";
  if (program.size() < PRELUDE.size() + open.size() + close.size() || !program.starts_with(PRELUDE) ||
      !program.substr(PRELUDE.size()).starts_with(open) || !program.ends_with(close))
    return false;
  std::size_t from = PRELUDE.size() + open.size();
  // The line that names the user's file is ours: a word in its path ends no region.
  if (program.substr(from).starts_with("#line 1 \"")) {
    const std::size_t nl = program.find('\n', from);
    if (nl == std::string_view::npos || nl + close.size() > program.size()) return false;
    from = nl + 1;
  }
  const std::string rest = util::ascii_lower(program.substr(from, program.size() - close.size() - from));
  // What would end the region early (an optimize pragma, a pop of the attribute), and our macros' names.
  for (std::string_view word : {"optimize", "clang attribute", "quorvane_source"})
    if (rest.find(word) != std::string::npos) return false;
  return true;
}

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

namespace {

std::string fill_text(std::string_view text, const std::map<std::string, std::string, std::less<>>& values) {
  std::string out;
  out.reserve(text.size() + 4096);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t open = text.find("<<", i);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find(">>", open + 2);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    auto it = values.find(text.substr(open + 2, close - open - 2));
    if (it == values.end()) {
      out.append(text.substr(open, close + 2 - open));
    } else {
      out += it->second;
    }
    i = close + 2;
  }
  out.append(text.substr(i));
  return out;
}

}  // namespace

std::string fill_template(const std::map<std::string, std::string, std::less<>>& values) {
  return fill_text(TEMPLATE, values);
}

int resume_line(const std::map<std::string, std::string, std::less<>>& values) {
  const std::string_view head = TEMPLATE.substr(0, TEMPLATE.find("<<RESUME_LINE>>"));
  const std::string filled = fill_text(head, values);
  return static_cast<int>(std::count(filled.begin(), filled.end(), '\n')) + 2;
}

std::string c_string_body(std::string_view text) {
  static const char OCTAL[] = "01234567";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '\\' || c == '"' || c == '?') {
      // A question mark too: "??" followed by a third character is a trigraph in an older dialect.
      out += '\\';
      out += ch;
    } else if (c < 0x20 || c == 0x7F) {
      // Three octal digits: a following digit can never extend the escape.
      out += '\\';
      out += OCTAL[(c >> 6) & 7];
      out += OCTAL[(c >> 3) & 7];
      out += OCTAL[c & 7];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace quorvane::adapters::performance::harness
