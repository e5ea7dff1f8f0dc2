#include "adapters/language/cpp/mutator.hpp"

#include <algorithm>

#include "engine/ports.hpp"
#include "engine/verdict_diff.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/udiff.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::cpp {
namespace {

constexpr int CONTEXT = 2;

// The file writes CR LF when its first line end is one.
bool crlf_file(std::string_view raw) {
  std::size_t nl = raw.find_first_of("\r\n");
  return nl != std::string_view::npos && raw[nl] == '\r' && nl + 1 < raw.size() && raw[nl + 1] == '\n';
}

}  // namespace

std::string with_crlf(std::string_view diff) {
  // GNU patch strips every CR from a patch whose first line ends in CR LF and then finds the file's lines
  // different; so the header lines keep LF and only the hunks' text lines carry the file's CR LF. A line
  // that a "\ No newline at end of file" marker follows has no line end in the file and keeps its LF too.
  std::string out;
  out.reserve(diff.size() + diff.size() / 16);
  bool in_hunks = false;
  std::size_t pos = 0;
  while (pos < diff.size()) {
    std::size_t nl = diff.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? diff.size() : nl;
    std::string_view line = diff.substr(pos, end - pos);
    std::size_t next = end + 1;
    bool marker_follows = next < diff.size() && diff[next] == '\\';
    if (line.rfind("@@ ", 0) == 0) in_hunks = true;
    bool text_line = in_hunks && !line.empty() && (line[0] == ' ' || line[0] == '+' || line[0] == '-');
    out.append(line);
    if (nl != std::string_view::npos) {
      if (text_line && !marker_follows && line.back() != '\r') out += '\r';
      out += '\n';
    }
    pos = next;
  }
  return out;
}

engine::Variant CppMutator::apply(const std::shared_ptr<engine::Target>& target,
                                  const engine::Transform& transform) {
  const std::string& file = target->file;
  std::string raw = util::read_bytes(file);
  util::require_utf8(raw, file);
  std::string text = util::universal_newlines(raw);
  // A byte-order mark stays the file's first bytes: the rewrite works on the text after it (an include it
  // adds at the top must not push the mark into the middle of the file).
  const bool bom = text.starts_with(util::UTF8_BOM);
  if (bom) text.erase(0, util::UTF8_BOM.size());

  auto refuse = [&](std::string detail) {
    return engine::MutationRefused(
        "mutator: " + transform.name().value_or("?") + " could not rewrite " + file, std::move(detail));
  };
  auto result = transform.rewrite(text);
  if (!result) throw refuse(transform.refusal(text).value_or("splice failed"));
  if (result->first == text) throw refuse("splice failed: the rewrite changes nothing");
  if (bom) {
    text.insert(0, util::UTF8_BOM);
    result->first.insert(0, util::UTF8_BOM);
  }

  // A path that cannot head a diff keeps its verdict; only the diff output is refused (left empty).
  std::string diff;
  if (util::diff_safe_path(file)) {
    const std::string name = engine::diff_name(file, target->database_dir);
    diff = util::unified_diff(text, result->first, "a/" + name, "b/" + name, CONTEXT);
    if (crlf_file(raw)) diff = with_crlf(diff);
  }
  return engine::Variant{
      .target = target, .patch = std::move(diff), .source_after = std::move(result->first)};
}

}  // namespace quorvane::adapters::cpp
