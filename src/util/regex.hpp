// A small PCRE2 wrapper: UTF-8 with Unicode classes, compiled once, JIT where the library has it.
// Offsets are bytes. A search that runs into a match, depth, heap or JIT-stack limit counts as no match, so a
// pathological text degrades to "nothing found" instead of an error or a crash.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::util {

// One match: the whole match is group 0; a group that did not take part has no span.
class RegexMatch {
 public:
  RegexMatch(std::string_view subject, std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans)
      : subject_(subject), spans_(std::move(spans)) {}

  std::size_t groups() const noexcept { return spans_.size(); }
  bool matched(std::size_t i) const noexcept { return i < spans_.size() && spans_[i].has_value(); }
  // Byte offsets into the subject; 0 for a group that did not take part.
  std::size_t start(std::size_t i = 0) const noexcept { return matched(i) ? spans_[i]->first : 0; }
  std::size_t end(std::size_t i = 0) const noexcept { return matched(i) ? spans_[i]->second : 0; }
  // The group's text, empty when it did not take part; a view into the subject.
  std::string_view str(std::size_t i = 0) const noexcept {
    return matched(i) ? subject_.substr(spans_[i]->first, spans_[i]->second - spans_[i]->first)
                      : std::string_view{};
  }

 private:
  std::string_view subject_;
  std::vector<std::optional<std::pair<std::size_t, std::size_t>>> spans_;
};

struct RegexOptions {
  // JIT-compile when the library supports it; worth it for patterns that are kept and reused.
  bool jit = true;
};

// An immutable compiled pattern, safe to share between threads.
class Regex {
 public:
  // Throws ValueError naming the offending offset when the pattern does not compile.
  explicit Regex(std::string_view pattern, RegexOptions options = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Leftmost match at or after byte `from` (the text before `from` is still seen by \b).
  std::optional<RegexMatch> search(std::string_view subject, std::size_t from = 0) const;

  // Every non-overlapping match, left to right; `visit` returns false to stop early.
  void for_each(std::string_view subject, const std::function<bool(const RegexMatch&)>& visit) const;
  std::vector<RegexMatch> find_all(std::string_view subject) const;
  // The subject with every match of for_each taken out.
  std::string without_matches(std::string_view subject) const;

  const std::string& pattern() const noexcept { return pattern_; }
  bool jitted() const noexcept { return jitted_; }

 private:
  struct Code;
  std::string pattern_;
  std::unique_ptr<Code> code_;
  bool jitted_ = false;
};

}  // namespace quorvane::util
