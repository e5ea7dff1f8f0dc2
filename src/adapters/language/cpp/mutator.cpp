#include "adapters/language/cpp/mutator.hpp"

#include <algorithm>

#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/udiff.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::cpp {
namespace {

constexpr int CONTEXT = 2;

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// The file writes CR LF when its first line end is one.
bool crlf_file(std::string_view raw) {
  std::size_t nl = raw.find_first_of("\r\n");
  return nl != std::string_view::npos && raw[nl] == '\r' && nl + 1 < raw.size() && raw[nl + 1] == '\n';
}

}  // namespace

std::string with_crlf(std::string_view diff) {
  std::string out;
  out.reserve(diff.size() + diff.size() / 16);
  for (std::size_t i = 0; i < diff.size(); ++i) {
    if (diff[i] == '\n' && (i == 0 || diff[i - 1] != '\r')) out += '\r';
    out += diff[i];
  }
  return out;
}

engine::Variant CppMutator::apply(const std::shared_ptr<engine::Target>& target,
                                  const engine::Transform& transform) {
  const std::string& file = target->file;
  // A line break in the path would write header lines of its own into the diff.
  if (has_control(file)) throw ValueError("mutator: the path holds a control character: " + file);
  std::string raw = util::read_bytes(file);
  util::require_utf8(raw, file);
  std::string text = util::universal_newlines(raw);

  auto refuse = [&] {
    return ValueError("mutator: " + transform.name().value_or("?") + " could not rewrite " + file);
  };
  auto result = transform.rewrite(text);
  if (!result || result->first == text) throw refuse();

  std::string rel = util::relpath(file, util::current_dir());
  std::string diff = util::unified_diff(text, result->first, "a/" + rel, "b/" + rel, CONTEXT);
  if (crlf_file(raw)) diff = with_crlf(diff);
  return engine::Variant{.target = target, .patch = std::move(diff), .source_after = std::move(result->first)};
}

}  // namespace quorvane::adapters::cpp
