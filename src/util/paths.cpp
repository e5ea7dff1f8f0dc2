/*
 * Takes paths apart and rebuilds them as text. Most functions that rebuild a path go through
 * segments, which drops the empty and "." parts; normpath folds ".." on top of that,
 * absolute_lexical adds a base first, and relpath compares two such results. Only current_dir asks
 * the system, and relpath depends on it, so its result changes with the working directory and it
 * can throw.
 */
#include "util/paths.hpp"

#include <unistd.h>

#include <climits>
#include <vector>

#include "util/errors.hpp"
#include "util/strings.hpp"

namespace quorvane::util {

namespace {

// Whether the path was absolute is lost here, so callers that need the root must put it back
// themselves.
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  for (auto& s : split(path, '/'))
    if (!s.empty() && s != ".") out.push_back(s);
  return out;
}

}  // namespace

std::string path_name(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // The root has no final component, so its name, suffix and stem are all empty.
  if (p == "/") return "";
  auto pos = p.rfind('/');
  return std::string(pos == std::string_view::npos ? p : p.substr(pos + 1));
}

std::string path_suffix(std::string_view path) {
  std::string name = path_name(path);
  auto pos = name.rfind('.');
  // A dot at the front marks a hidden name and one at the end has nothing after it; neither starts
  // a suffix.
  if (pos == std::string::npos || pos == 0 || pos + 1 == name.size()) return "";
  return name.substr(pos);
}

std::string path_stem(std::string_view path) {
  std::string name = path_name(path);
  std::string suf = path_suffix(path);
  return name.substr(0, name.size() - suf.size());
}

std::string path_parent(std::string_view path) {
  std::string_view p = path;
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  auto pos = p.rfind('/');
  if (pos == std::string_view::npos) return ".";
  // The only slash left leads the path, so the parent is the root; the root is its own parent.
  if (pos == 0) return "/";
  std::string_view head = p.substr(0, pos);
  while (head.size() > 1 && head.back() == '/') head.remove_suffix(1);
  return std::string(head);
}

std::string normalize_keep_dotdot(std::string_view path) {
  bool abs = !path.empty() && path.front() == '/';
  std::string out = abs ? "/" : "";
  out += join(segments(path), "/");
  if (out.empty()) return ".";
  return out;
}

std::string normpath(std::string_view path) {
  if (path.empty()) return ".";
  std::size_t lead = 0;
  while (lead < path.size() && path[lead] == '/') ++lead;
  // POSIX keeps exactly two leading slashes; one or three and more become one.
  std::string prefix = lead == 0 ? "" : (lead == 2 ? "//" : "/");
  std::vector<std::string> out;
  for (auto& s : segments(path)) {
    if (s == "..") {
      // Only a real segment can be folded away. "a/../../b" drops "a", keeps the second ".." and
      // gives "../b"; "/../b" gives "/b".
      if (!out.empty() && out.back() != "..")
        out.pop_back();
      else if (prefix.empty())
        out.push_back(s);
      // ".." above the root stays at the root
    } else {
      out.push_back(s);
    }
  }
  std::string r = prefix + join(out, "/");
  return r.empty() ? "." : r;
}

std::string absolute_lexical(std::string_view path, std::string_view base) {
  if (!path.empty() && path.front() == '/') return normpath(path);
  // A base of "/" must not make the "//" prefix that normpath keeps.
  std::string joined(base);
  // An empty base also gains a slash here, which makes the result start at the root.
  if (joined.empty() || joined.back() != '/') joined += '/';
  return normpath(joined + std::string(path));
}

std::string current_dir() {
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) throw_errno("cannot read the current directory");
  return buf;
}

std::string relpath(std::string_view path, std::string_view start) {
  std::string cwd = current_dir();
  auto a = segments(absolute_lexical(path, cwd));
  auto b = segments(absolute_lexical(start, cwd));
  // Counts the leading segments both share, compared whole, so "/ab" and "/a" share none.
  std::size_t common = 0;
  while (common < a.size() && common < b.size() && a[common] == b[common]) ++common;
  // One ".." for each segment of `start` beyond the shared part: from "/a/c/d" to "/a/b" one is
  // shared, giving "../../b". Equal paths leave nothing and become ".".
  std::vector<std::string> out(b.size() - common, "..");
  out.insert(out.end(), a.begin() + static_cast<long>(common), a.end());
  return out.empty() ? "." : join(out, "/");
}

}  // namespace quorvane::util
