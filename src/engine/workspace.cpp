/*
 * Finds, creates and fills the state directory a project keeps, and writes the configuration files
 * that go with it. The path getters all go through find, which walks the disk afresh on every
 * call, so a workspace created between two calls is seen by the second. init builds the tree from
 * the outside in: the directory, its subdirectories, the ledger, then the model pointer through
 * write_model, which read_model reads back for the summary. Apart from write_model, which replaces
 * its file, the writers keep content that is already there.
 */
#include "engine/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "engine/config.hpp"
#include "util/atomic_file.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/json_text.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::engine::workspace {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view LEDGER = "ledger.jsonl";
// Its parent must be one of SUBDIRS: init creates that directory but not this file.
constexpr std::string_view CACHE = "cache/rewrites.jsonl";
constexpr std::string_view BASELINES = "baselines";
constexpr std::string_view SUBDIRS[] = {"baselines", "cache"};
constexpr std::string_view MODEL = "model";
// Lies beside the workspace directory, not in it, so ignoring ".quorvane/" in git leaves this file
// visible.
constexpr std::string_view ROOT_CONFIG = ".quorvane.toml";
constexpr std::string_view GITIGNORE_COMMENT = "# QUORVANE local performance workspace (generated state)";

// Turns the error code of a filesystem call into an OSError that keeps the numeric value, so
// callers can still tell one cause from another.
[[noreturn]] void fs_fail(const std::string& what, const std::error_code& ec) {
  throw OSError(what + ": " + ec.message(), ec.value());
}

// Canonical with links resolved (a missing tail is kept) and without a trailing separator, so that equal
// directories compare equal.
fs::path canonical_dir(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) fs_fail("cannot resolve " + p.string(), ec);
  // The weak form accepts a path whose last parts do not exist yet; the strict one would report an
  // error for them.
  fs::path out = fs::weakly_canonical(abs, ec);
  if (ec) fs_fail("cannot resolve " + p.string(), ec);
  while (!out.has_filename() && out != out.root_path()) out = out.parent_path();
  return out;
}

// A TOML basic string: quotes, backslashes and control characters escaped, so that a value stays one value
// on one line and cannot add keys.
std::string toml_quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up do not turn negative and pass for control characters;
  // UTF-8 sequences are copied through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Creates one directory level and accepts one that is already there, also when another process
// made it a moment ago. The parent must exist. Trying first and looking afterwards leaves no gap
// between a check and the creation.
void make_dir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0777) == 0) return;
  // Saved at once, because the directory check below may change errno; it is put back before
  // throw_errno, which takes no code as an argument.
  int err = errno;
  std::error_code ec;
  if (err == EEXIST && fs::is_directory(p, ec)) return;
  if (err == EEXIST)
    throw OSError("cannot create " + p.string() + ": exists and is not a directory", ENOTDIR);
  errno = err;
  throw_errno("cannot create " + p.string());
}

// The workspace path as the summary shows it: joined lexically, "." dropped (".quorvane" for root ".").
std::string ws_text(const fs::path& root) {
  std::string r = util::normalize_keep_dotdot(root.string());
  if (r == ".") return std::string(DIRNAME);
  // A root of "/" already ends in a separator and gives "/.quorvane"; "a/b" takes the line below
  // and gives "a/b/.quorvane".
  if (r.back() == '/') return r + std::string(DIRNAME);
  return r + "/" + std::string(DIRNAME);
}

}  // namespace

std::optional<fs::path> find(const fs::path& start) {
  fs::path here = canonical_dir(start.empty() ? fs::path(util::current_dir()) : start);
  std::optional<fs::path> home;
  // Made canonical like the start, since the walk compares the two as paths: a home reached
  // through a link would otherwise never match, and the walk would run on to the root.
  if (auto h = home_dir()) home = canonical_dir(*h);
  for (fs::path d = here;; d = d.parent_path()) {
    fs::path candidate = d / DIRNAME;
    std::error_code ec;
    // Tested before the two stop conditions, so a workspace directly in the home directory or in
    // the root is still found. A candidate that cannot be examined counts as absent and the walk
    // goes on.
    if (fs::is_directory(candidate, ec)) return candidate;
    if (home && d == *home) return std::nullopt;
    // The root is its own parent; without this test the loop would never end there.
    if (d == d.parent_path()) return std::nullopt;
  }
}

// Always yields a usable name, unlike the two getters below: without a workspace the ledger falls
// back to a relative path, which follows the current directory of the process.
std::string ledger_path(const fs::path& start) {
  if (auto ws = find(start)) return (*ws / LEDGER).string();
  return std::string(LEDGER);
}

std::optional<std::string> cache_path(const fs::path& start) {
  if (auto ws = find(start)) return (*ws / CACHE).string();
  return std::nullopt;
}

std::optional<std::string> baselines_path(const fs::path& start) {
  if (auto ws = find(start)) return (*ws / BASELINES).string();
  return std::nullopt;
}

util::Json read_model(const fs::path& ws) {
  fs::path file = ws / MODEL;
  if (!util::exists(file, util::FollowLinks::yes)) return util::Json::object();
  try {
    // Read and parse errors both end in the empty object below, so a damaged pointer does not stop
    // the caller.
    util::Json j = util::parse_json(util::read_bytes(file));
    // Callers read members of the pointer; anything but an object is as good as no pointer.
    if (j.is_object()) return j;
  } catch (const OSError&) {
  } catch (const ValueError&) {
  }
  return util::Json::object();
}

void write_model(const fs::path& ws, std::string_view model, std::string_view host) {
  // Both values are checked before anything is written, so a rejected one leaves the previous
  // pointer in place.
  util::require_utf8(model, "model");
  util::require_utf8(host, "host");
  util::Json j = util::Json::object();
  j["model"] = std::string(model);
  j["host"] = std::string(host);
  util::atomic_write(ws / MODEL, util::json_indent2(j) + "\n");
}

// Can be run again on a partly built workspace: each piece is tested for separately and only the
// absent ones are made. A failure midway leaves the earlier pieces, which the next call accepts.
util::Json init(const fs::path& root, std::string_view model, std::string_view host) {
  fs::path ws = root / DIRNAME;
  std::error_code ec;
  // Taken before anything is created, as the summary reports the state found. A plain file of this
  // name gives false here, and make_dir then throws.
  bool existed = fs::is_directory(ws, ec);
  if (!existed) make_dir(ws);
  for (auto sub : SUBDIRS) make_dir(ws / sub);
  fs::path ledger = ws / LEDGER;
  if (!util::exists(ledger, util::FollowLinks::yes)) {
    // O_CREAT without O_TRUNC: a ledger created meanwhile by someone else keeps its rows.
    util::UniqueFd fd(::open(ledger.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) throw_errno("cannot create " + ledger.string());
  }
  if (!util::exists(ws / MODEL, util::FollowLinks::yes)) write_model(ws, model, host);
  util::Json summary = util::Json::object();
  summary["workspace"] = ws_text(root);
  summary["existed"] = existed;
  // Read back from disk rather than built from the arguments: when a pointer already existed, the
  // summary shows that one and not `model` and `host`.
  summary["model"] = read_model(ws);
  return summary;
}

bool gitignore_add(const fs::path& root) {
  fs::path file = root / ".gitignore";
  std::string bytes;
  if (util::exists(file, util::FollowLinks::yes)) {
    bytes = util::read_bytes(file);
    // Throws before the append, so a file that is not UTF-8 stays untouched.
    util::require_utf8(bytes, file.string());
  }
  std::string text = util::universal_newlines(bytes);
  for (const auto& line : util::split_lines(text)) {
    std::string_view s = util::strip(line);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    // The whole line has to match: ".quorvane", ".quorvane/" and an indented ".quorvane//" count
    // as present, while ".quorvane.toml" or "/.quorvane" do not and the entry is added.
    if (s == DIRNAME) return false;
  }
  // Appended in place, not rewritten: the user's file keeps its inode, links and any line added meanwhile; a
  // last line without its line feed gets one first.
  util::append_line(file, "\n" + std::string(GITIGNORE_COMMENT) + "\n.quorvane/\n");
  return true;
}

bool write_starter_config(const fs::path& root, std::string_view model, std::string_view host,
                          std::string_view proposer) {
  util::require_utf8(model, "model");
  util::require_utf8(host, "host");
  fs::path file = root / ROOT_CONFIG;
  // An existing file is left alone whatever its content, so settings edited by the team survive a
  // second call.
  if (util::exists(file)) return false;
  std::string text;
  text += "# QUORVANE project config \xe2\x80\x94 committed, shared by the team.\n";
  text += "# Local performance state (ledger, baselines, cache) lives in .quorvane/ (git-ignored).\n";
  text += "[quorvane]\n";
  text +=
      "model        = " + toml_quote(proposer) + "          # local (Ollama, no key) | frontier | rules\n";
  text += "llm_model    = " + toml_quote(model) + "\n";
  // Quoted although the line is commented out: a line feed in `host` would otherwise end the
  // comment and turn the rest into live configuration.
  text += "# llm_base_url = " + toml_quote(host) + "\n";
  text += "# min_rung   = 3                 # 1 = differential test, 3 = sanitizers\n";
  text += "# candidates = 1                 # N LLM rewrites per hotspot (best-of-N)\n";
  text +=
      "# repair_rounds = 3              # retries for a rewrite that won't COMPILE (the error goes back to "
      "the "
      "model)\n";
  // The result of the creation itself is passed on, so the answer does not rest on the earlier
  // existence test alone.
  return util::atomic_create(file, text);
}

// Returns the path whether or not the file was written, so the result does not tell a new file
// from one that was there.
fs::path write_global_config(std::string_view model, std::string_view host, std::string_view proposer) {
  util::require_utf8(model, "model");
  util::require_utf8(host, "host");
  fs::path file = global_config_path();
  std::error_code ec;
  // Reports no error for directories that already exist, so only a real failure reaches the throw
  // below.
  fs::create_directories(file.parent_path(), ec);
  if (ec) fs_fail("cannot create " + file.parent_path().string(), ec);
  if (!util::exists(file)) {
    std::string text;
    text += "# QUORVANE machine-wide defaults (apply to every project; a project .quorvane.toml wins).\n";
    text += "[quorvane]\n";
    text += "model     = " + toml_quote(proposer) + "          # local (Ollama, no key) | frontier | rules\n";
    text += "llm_model = " + toml_quote(model) + "\n";
    text += "# llm_base_url = " + toml_quote(host) + "\n";
    text += "# budget    = \"$0.50\"        # default per-run LLM spend cap\n";
    util::atomic_create(file, text);
  }
  return file;
}

}  // namespace quorvane::engine::workspace
