#include "util/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "util/errors.hpp"

namespace quorvane::util {

namespace {

std::string error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return "PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// The limits that make a search give up; a text that exhausts them is treated as not matching.
bool is_limit_error(int rc) {
  return rc == PCRE2_ERROR_MATCHLIMIT || rc == PCRE2_ERROR_DEPTHLIMIT || rc == PCRE2_ERROR_HEAPLIMIT ||
         rc == PCRE2_ERROR_JIT_STACKLIMIT || rc == PCRE2_ERROR_NOMEMORY;
}

// Per-thread match context with a JIT stack larger than the 32 KiB default, so that long subjects do not
// hit the JIT stack limit where the interpreter would have succeeded.
struct ThreadMatchContext {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  ThreadMatchContext() {
    context = pcre2_match_context_create(nullptr);
    stack = pcre2_jit_stack_create(32 * 1024, 8 * 1024 * 1024, nullptr);
    if (context && stack) pcre2_jit_stack_assign(context, nullptr, stack);
  }
  ~ThreadMatchContext() {
    if (stack) pcre2_jit_stack_free(stack);
    if (context) pcre2_match_context_free(context);
  }
  ThreadMatchContext(const ThreadMatchContext&) = delete;
  ThreadMatchContext& operator=(const ThreadMatchContext&) = delete;
};

pcre2_match_context* thread_context() {
  thread_local ThreadMatchContext ctx;
  return ctx.context;
}

struct MatchData {
  pcre2_match_data* data;
  explicit MatchData(const pcre2_code* code) : data(pcre2_match_data_create_from_pattern(code, nullptr)) {
    if (!data) throw ValueError("regex: out of memory for match data");
  }
  ~MatchData() { pcre2_match_data_free(data); }
  MatchData(const MatchData&) = delete;
  MatchData& operator=(const MatchData&) = delete;
};

// Length of the UTF-8 sequence led by byte `c` (1 for a stray continuation or invalid byte).
std::size_t utf8_step(unsigned char c) {
  if (c >= 0xF0 && c < 0xF8) return 4;
  if (c >= 0xE0) return c < 0xF0 ? 3 : 1;
  if (c >= 0xC0) return 2;
  return 1;
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() {
    if (code) pcre2_code_free(code);
  }
};

Regex::Regex(std::string_view pattern, RegexOptions options)
    : pattern_(pattern), code_(std::make_unique<Code>()) {
  int err = 0;
  PCRE2_SIZE err_off = 0;
  code_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern_.data()), pattern_.size(),
                              PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &err_off, nullptr);
  if (!code_->code)
    throw ValueError("regex: " + error_text(err) + " at offset " + std::to_string(err_off) + " in " +
                     pattern_);
  if (options.jit) {
    uint32_t has_jit = 0;
    if (pcre2_config(PCRE2_CONFIG_JIT, &has_jit) >= 0 && has_jit)
      jitted_ = pcre2_jit_compile(code_->code, PCRE2_JIT_COMPLETE) == 0;
  }
}

Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<RegexMatch> Regex::search(std::string_view subject, std::size_t from) const {
  if (from > subject.size()) return std::nullopt;
  MatchData md(code_->code);
  // An empty view may carry a null pointer, which PCRE2 accepts only with length 0 and a real address.
  static const char empty = 0;
  PCRE2_SPTR s = reinterpret_cast<PCRE2_SPTR>(subject.data() ? subject.data() : &empty);
  int rc = pcre2_match(code_->code, s, subject.size(), from, 0, md.data, thread_context());
  if (rc == PCRE2_ERROR_NOMATCH || is_limit_error(rc)) return std::nullopt;
  if (rc < 0) throw ValueError("regex: " + error_text(rc));
  uint32_t n = pcre2_get_ovector_count(md.data);
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md.data);
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (ov[2 * i] != PCRE2_UNSET) spans[i] = std::make_pair(ov[2 * i], ov[2 * i + 1]);
  }
  return RegexMatch(subject, std::move(spans));
}

void Regex::for_each(std::string_view subject, const std::function<bool(const RegexMatch&)>& visit) const {
  std::size_t pos = 0;
  while (pos <= subject.size()) {
    auto m = search(subject, pos);
    if (!m) return;
    if (!visit(*m)) return;
    std::size_t next = m->end();
    // An empty match would repeat forever: step over one character.
    if (next == m->start()) {
      if (next >= subject.size()) return;
      next += utf8_step(static_cast<unsigned char>(subject[next]));
    }
    pos = next;
  }
}

std::string Regex::without_matches(std::string_view subject) const {
  std::string kept;
  std::size_t last = 0;
  for_each(subject, [&](const RegexMatch& m) {
    kept.append(subject, last, m.start() - last);
    last = m.end();
    return true;
  });
  kept.append(subject, last, std::string_view::npos);
  return kept;
}

std::vector<RegexMatch> Regex::find_all(std::string_view subject) const {
  std::vector<RegexMatch> out;
  for_each(subject, [&](const RegexMatch& m) {
    out.push_back(m);
    return true;
  });
  return out;
}

}  // namespace quorvane::util
