#include "adapters/language/cpp/compile_db.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "adapters/language/cpp/compile_db_internal.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/json_text.hpp"
#include "util/paths.hpp"
#include "util/shell.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::adapters::cpp::compile_db {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 6> CPP_EXT = {".cpp", ".cc", ".cxx", ".c++", ".C", ".cp"};
// Header entries (some generators list them) are no translation unit of their own; compared in lower case,
// like the C++ suffixes when deciding whether an entry is of another language.
constexpr std::array<std::string_view, 7> HEADER_EXT = {".h", ".hh", ".hpp", ".hxx", ".h++", ".inl", ".ipp"};
// Options whose value, given as the next word, is carried into `flags` joined with the option.
constexpr std::array<std::string_view, 7> TWO_ARG = {"-I",        "-isystem", "-iquote", "-idirafter",
                                                     "-isysroot", "-D",       "-U"};
constexpr std::array<std::string_view, 5> PATH_FLAGS = {"-I", "-isystem", "-iquote", "-idirafter",
                                                        "-isysroot"};
// Further options of the compiler drivers that consume the next word; that word is never read as an option.
constexpr std::array<std::string_view, 27> OTHER_TWO_WORD = {"-o",
                                                             "-x",
                                                             "-MF",
                                                             "-MT",
                                                             "-MQ",
                                                             "-include",
                                                             "-imacros",
                                                             "-iprefix",
                                                             "-iwithprefix",
                                                             "-iwithprefixbefore",
                                                             "-imultilib",
                                                             "-Xclang",
                                                             "-Xlinker",
                                                             "-Xpreprocessor",
                                                             "-Xassembler",
                                                             "-Xanalyzer",
                                                             "-Xcuda-fatbinary",
                                                             "-Xopenmp-target",
                                                             "-mllvm",
                                                             "-arch",
                                                             "-target",
                                                             "--param",
                                                             "-aux-info",
                                                             "-L",
                                                             "-l",
                                                             "-T",
                                                             "-z"};
constexpr std::array<std::string_view, 11> F_DENY = {
    "-fsanitize",        "-flto",        "-fsyntax-only", "-fmodules", "-fprofile",    "-fcs-profile",
    "-fprebuilt-module", "-finstrument", "-fdump",        "-fplugin",  "-fdiagnostics"};
// "-f" options that load code, run a program, or read or write a file even with a value that names no path
// ("-fopt-info-vec=report" writes ./report): never carried, whatever their value.
// "-foffload-options" passes words on to another compiler; "-fself-test" and "-fbasic-block-sections" read
// a file that a plain word names.
constexpr std::array<std::string_view, 18> F_LOADS_OR_FILES = {"-fpass-plugin",
                                                               "-fuse-ld",
                                                               "-fopt-info",
                                                               "-foptimization-record-file",
                                                               "-fcrash-diagnostics",
                                                               "-fmodule",
                                                               "-fproc-stat-report",
                                                               "-ftime-trace",
                                                               "-fthinlto-index",
                                                               "-fxray",
                                                               "-frewrite-map-file",
                                                               "-fembed-offload",
                                                               "-foffload",
                                                               "-fself-test",
                                                               "-fbasic-block-sections",
                                                               "-fthin-link-bitcode",
                                                               "-fexperimental-sanitize",
                                                               "-fdeps"};
// Words of an option's name that say its value (or its default) is a file, a folder or a list read from one:
// "-fauto-profile=prof" reads ./prof, "-fmodules-cache-path", "-fsanitize-ignorelist". A word ending in
// "file" or "list" counts ("profile", "ignorelist").
constexpr std::array<std::string_view, 5> F_PATH_WORDS = {"dir", "path", "paths", "output", "plugin"};
// Options known to be harmless whose words no check needs (warnings, debug information, outputs and
// dependency files, compile-only): dropped without a word.
constexpr std::array<std::string_view, 10> UNNEEDED_WORDS = {"-c",  "-M",  "-MM", "-MD", "-MMD",
                                                             "-MG", "-MP", "-O0", "-Og", "-pipe"};
constexpr std::array<std::string_view, 4> UNNEEDED_TWO_WORD = {"-o", "-MF", "-MT", "-MQ"};
// Joined forms of include-directory options, longest first where two share a beginning.
constexpr std::array<std::string_view, 5> JOINED_PATH_FLAGS = {"-isysroot", "-isystem", "-idirafter",
                                                               "-iquote", "-I"};
// Include-directory options: a repeated directory is searched at its first position only.
constexpr std::array<std::string_view, 4> INCLUDE_DIRS = {"-I", "-isystem", "-iquote", "-idirafter"};

// Programs that a command starts with to run the compiler named after them.
constexpr std::array<std::string_view, 4> LAUNCHERS = {"ccache", "sccache", "distcc", "icecc"};

template <std::size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A source of another language: neither a C++ source nor a header in any letter case (".CPP" is left out
// without a row, as before; ".c" is not).
bool other_language(std::string_view suffix) {
  const std::string low = util::ascii_lower(suffix);
  return !suffix.empty() && !in(CPP_EXT, low) && !in(HEADER_EXT, low);
}

bool takes_next_word(std::string_view tok) { return in(TWO_ARG, tok) || in(OTHER_TWO_WORD, tok); }

// The words after the compiler, grouped into options. A two-word option without its value is dropped: alone
// it would consume whatever word follows it in a later command.
std::vector<detail::FlagUnit> units_of(const std::vector<std::string>& tokens) {
  std::vector<detail::FlagUnit> out;
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    if (takes_next_word(tokens[i])) {
      if (i + 1 < tokens.size()) out.push_back({tokens[i], tokens[i + 1]});
      ++i;
    } else {
      out.push_back({tokens[i]});
    }
  }
  return out;
}

// The value of an option written "-name=value" (empty without one), and whether it is a plain word: letters,
// digits and "_+,-", with "." too when `dots`. A "/" or, for "-f" options, a "." is taken for a path.
bool plain_value(std::string_view tok, bool dots) {
  const auto eq = tok.find('=');
  if (eq == std::string_view::npos) return true;
  for (char c : tok.substr(eq + 1)) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '+' || c == ',' || c == '-' || (dots && c == '.');
    if (!word) return false;
  }
  return true;
}

bool all_word_chars(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// Whether the name of the "-f" option `tok` (before any "=") has a word that names a file, folder or list.
bool names_a_path(std::string_view tok) {
  std::string_view name =
      tok.substr(2, tok.find('=') == std::string_view::npos ? std::string_view::npos : tok.find('=') - 2);
  for (const auto& word : util::split(name, '-')) {
    const std::string_view w = word;
    if (w.ends_with("file") || w.ends_with("list") || in(F_PATH_WORDS, w)) return true;
  }
  return false;
}

// An allow-list: optimisation levels, target options but "-mllvm" (which takes any option of the code
// generator, files among them), "-pthread", and "-f" options that neither load code nor name a path.
bool keeps_opt_word(std::string_view tok) {
  if (tok == "-O0" || tok == "-Og") return false;
  if (starts_with(tok, "-O")) return all_word_chars(tok.substr(2));
  // Warning-only: they change no code, as the -W options do not.
  if (tok == "-pthread" || tok == "-pedantic" || tok == "-Wpedantic" || tok == "-w") return true;
  if (starts_with(tok, "-m")) return !starts_with(tok, "-mllvm") && tok.size() > 2 && plain_value(tok, true);
  if (!starts_with(tok, "-f")) return false;
  for (auto deny : F_DENY)
    if (starts_with(tok, deny)) return false;
  for (auto deny : F_LOADS_OR_FILES)
    if (starts_with(tok, deny)) return false;
  return !names_a_path(tok) && plain_value(tok, false);
}

// A flag that the checks do not need and that is safe to leave out without saying so. `file` is the unit's
// absolute source, which the command names as its input.
bool unneeded(const detail::FlagUnit& u, std::string_view directory, std::string_view file) {
  const std::string& tok = u[0];
  if (u.size() == 2)
    return in(UNNEEDED_TWO_WORD, tok) || (tok == "-x" && (u[1] == "c++" || u[1] == "c++-header"));
  // The form of the compiler's messages, which are read back here ("-fdiagnostics-format=json" would hide the
  // first error; GCC's "=sarif-file" writes a file).
  // "-pedantic-errors" makes warnings errors, as -Werror does: a check's own code need not meet them.
  if (in(UNNEEDED_WORDS, tok) || starts_with(tok, "-g") || tok == "-xc++" || tok == "-pedantic-errors" ||
      starts_with(tok, "-fdiagnostics"))
    return true;
  // Warnings, but not "-Wl,", "-Wa," and "-Wp,", which pass words on to the linker, assembler, preprocessor.
  if (starts_with(tok, "-W")) return tok.size() < 4 || tok[3] != ',';
  for (auto opt : UNNEEDED_TWO_WORD)
    if (starts_with(tok, opt)) return true;  // the joined forms: "-oa.o", "-MFa.d"
  return !starts_with(tok, "-") && detail::abs(directory, tok) == file;
}

bool is_include_dir(std::string_view flag) {
  for (auto opt : INCLUDE_DIRS)
    if (starts_with(flag, opt)) return true;
  return false;
}

std::string key_of(const detail::FlagUnit& u) {
  std::string k;
  for (const auto& w : u) {
    k += w;
    k += '\0';
  }
  return k;
}

const std::string& text_field(const util::Json& entry, const char* key, std::size_t index) {
  static const std::string empty;
  auto it = entry.find(key);
  if (it == entry.end() || it->is_null()) return empty;
  if (!it->is_string())
    throw ValueError("compile_commands.json: entry " + std::to_string(index) + ": \"" + key +
                     "\" is not a text");
  return it->get_ref<const std::string&>();
}

std::vector<std::string> arguments_of(const util::Json& entry, std::size_t index) {
  std::vector<std::string> out;
  auto it = entry.find("arguments");
  if (it == entry.end() || it->is_null()) return out;
  if (!it->is_array())
    throw ValueError("compile_commands.json: entry " + std::to_string(index) +
                     ": \"arguments\" is not an array");
  for (const auto& a : *it) {
    if (!a.is_string())
      throw ValueError("compile_commands.json: entry " + std::to_string(index) +
                       ": \"arguments\" holds a value that is not a text");
    out.push_back(a.get<std::string>());
  }
  return out;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

namespace detail {

std::string abs(std::string_view directory, std::string_view p) {
  if (starts_with(p, "/")) return std::string(p);  // an absolute path stays exactly as written
  if (directory.empty()) return util::normpath(p);
  return util::absolute_lexical(p, directory);
}

namespace {

// The forced include "-include" + path when `u` is one (two words, or joined as "-include<path>"); none else.
std::optional<std::string> forced_include(const FlagUnit& u) {
  constexpr std::string_view OPT = "-include";
  if (u.size() == 2) return u[0] == OPT ? std::optional<std::string>(u[1]) : std::nullopt;
  if (starts_with(u[0], OPT) && u[0].size() > OPT.size()) return u[0].substr(OPT.size());
  return std::nullopt;
}

// Whether `path` (absolute), links resolved, lies inside `root`.
bool inside(const std::string& path, const std::string& root) {
  if (root.empty()) return false;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::path(path), ec);
  if (ec) return false;
  const fs::path base = fs::weakly_canonical(fs::path(root), ec);
  if (ec) return false;
  const std::string r = real.string(), b = base.string();
  return r.size() > b.size() && r.compare(0, b.size(), b) == 0 && (b.back() == '/' || r[b.size()] == '/');
}

// The include, define and dialect flag `u` stands for; none when it is none of them.
std::optional<std::string> kept_flag(const FlagUnit& u, std::string_view directory,
                                     const std::string& project) {
  const std::string& tok = u[0];
  if (u.size() == 2) {
    if (in(PATH_FLAGS, tok)) return tok + abs(directory, u[1]);
    if (in(TWO_ARG, tok)) return tok + u[1];
  } else {
    for (auto opt : JOINED_PATH_FLAGS)
      if (starts_with(tok, opt))
        return std::string(opt) + abs(directory, std::string_view(tok).substr(opt.size()));
    if (starts_with(tok, "-D") || starts_with(tok, "-U")) return tok;
    if (starts_with(tok, "-std=") && plain_value(tok, false)) return tok;
  }
  // A header forced in is code of the unit: only one of the project's own.
  if (auto header = forced_include(u)) {
    std::string path = abs(directory, *header);
    if (inside(path, project)) return "-include" + path;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> extract_flags(const std::vector<std::string>& tokens, std::string_view directory,
                                       const std::string& project) {
  std::vector<std::string> out;
  for (const auto& u : units_of(tokens))
    if (auto f = kept_flag(u, directory, project)) out.push_back(std::move(*f));
  return out;
}

std::vector<std::string> dropped_flags(const std::vector<std::string>& tokens, std::string_view directory,
                                       std::string_view file, const std::string& project) {
  std::vector<std::string> out;
  for (const auto& u : units_of(tokens)) {
    if (kept_flag(u, directory, project) || keeps_opt_word(u[0]) || unneeded(u, directory, file)) continue;
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

std::string project_root(std::string_view db_dir, std::string_view file) {
  // The deepest folder holding both the database and the source ("/home/u/proj" for a database in
  // "/home/u/proj/build" and a source in "/home/u/proj/src"); the database's folder alone when that is the
  // root or a folder directly under it, which hold far more than one project.
  const fs::path a{std::string(db_dir)}, b = fs::path(std::string(file)).parent_path();
  fs::path common;
  int depth = 0;
  for (auto ia = a.begin(), ib = b.begin(); ia != a.end() && ib != b.end() && *ia == *ib; ++ia, ++ib) {
    common /= *ia;
    ++depth;
  }
  if (depth < 3) return std::string(db_dir);  // "/", then one component: "/" + "home"
  return common.string();
}

std::vector<FlagUnit> extract_opt_flags(const std::vector<std::string>& tokens) {
  std::vector<FlagUnit> out;
  for (auto& u : units_of(tokens))
    if (keeps_opt_word(u[0])) out.push_back(std::move(u));
  return out;
}

std::vector<FlagUnit> dedup(const std::vector<FlagUnit>& seq) {
  std::unordered_map<std::string, std::size_t> keep;  // unit -> index of the occurrence that stays
  for (std::size_t i = 0; i < seq.size(); ++i) {
    std::string k = key_of(seq[i]);
    bool first_wins = seq[i].size() == 1 && is_include_dir(seq[i][0]);
    auto [it, fresh] = keep.emplace(k, i);
    if (!fresh && !first_wins) it->second = i;
  }
  std::vector<FlagUnit> out;
  for (std::size_t i = 0; i < seq.size(); ++i)
    if (keep.at(key_of(seq[i])) == i) out.push_back(seq[i]);
  return out;
}

}  // namespace detail

std::optional<std::string> find(std::string_view path) {
  fs::path p{std::string(path)};
  if (is_regular(p)) return std::string(path);
  fs::path direct = p / "compile_commands.json";
  if (is_regular(direct)) return direct.string();
  fs::path in_build = p / "build" / "compile_commands.json";
  if (is_regular(in_build)) return in_build.string();
  return std::nullopt;
}

std::vector<std::string> with_own_include(std::vector<std::string> flags, const std::string& directory) {
  for (const auto& f : flags)
    if (f == "-I" + directory || f == "-iquote" + directory) return flags;
  flags.push_back("-iquote" + directory);
  return flags;
}

void fill_dialect(std::vector<TU>& units, const DialectOf& dialect_of) {
  for (auto& tu : units) {
    bool named = std::any_of(tu.flags.begin(), tu.flags.end(),
                             [](const std::string& f) { return starts_with(f, "-std="); });
    if (named) continue;
    if (auto dialect = dialect_of(tu.compiler)) tu.flags.push_back(*dialect);
  }
}

std::vector<TU> load(std::string_view path) { return load_database(path).units; }

Database load_database(std::string_view path) {
  auto db = find(path);
  if (!db) throw ValueError("no compile_commands.json at " + std::string(path));
  std::string bytes = util::read_bytes(*db);
  util::require_utf8(bytes, *db);
  util::Json doc = util::parse_json(bytes);
  if (!doc.is_array()) throw ValueError("compile_commands.json: the top level is not an array");

  std::error_code ec;
  fs::path db_abs = fs::absolute(fs::path(*db));
  fs::path db_dir_path = fs::canonical(db_abs.parent_path(), ec);
  if (ec) throw OSError("cannot resolve " + db_abs.parent_path().string() + ": " + ec.message(), ec.value());
  const std::string db_dir = db_dir_path.string();

  Database out;
  std::vector<TU>& units = out.units;
  std::set<std::string> seen;
  for (std::size_t index = 0; index < doc.size(); ++index) {
    const util::Json& entry = doc[index];
    if (!entry.is_object())
      throw ValueError("compile_commands.json: entry " + std::to_string(index) + " is not an object");

    std::string directory = text_field(entry, "directory", index);
    if (directory.empty()) directory = db_dir;
    if (!starts_with(directory, "/")) directory = detail::abs(db_dir, directory);

    const std::string& source = text_field(entry, "file", index);
    if (source.empty()) continue;
    std::string file = detail::abs(directory, source);
    if (seen.count(file) != 0) continue;
    seen.insert(file);
    const std::string suffix = util::path_suffix(file);
    if (!in(CPP_EXT, suffix)) {
      if (other_language(suffix)) out.other_sources.push_back(file);
      continue;
    }

    std::vector<std::string> tokens = arguments_of(entry, index);
    if (tokens.empty()) {
      const std::string& command = text_field(entry, "command", index);
      if (!command.empty()) {
        try {
          tokens = util::shell_split(command);
        } catch (const ValueError& e) {
          throw ValueError("compile_commands.json: entry " + std::to_string(index) +
                           ": cannot split \"command\": " + e.what());
        }
      }
    }

    // A launcher before the compiler ("ccache g++ ...") runs the compiler named next: that one is the unit's.
    while (tokens.size() > 1 && in(LAUNCHERS, fs::path(tokens.front()).filename().string()))
      tokens.erase(tokens.begin());

    std::size_t slash = file.rfind('/');
    std::string own_dir = slash == 0 ? std::string("/") : file.substr(0, slash);

    const std::string project = detail::project_root(db_dir, file);
    std::vector<detail::FlagUnit> flag_units;
    for (auto& f : detail::extract_flags(tokens, directory, project)) flag_units.push_back({std::move(f)});
    TU tu{.file = file,
          .directory = directory,
          .flags = {},
          .opt_flags = {},
          .compiler = tokens.empty() ? std::string() : tokens.front(),
          .dropped = detail::dropped_flags(tokens, directory, file, project)};
    for (auto& u : detail::dedup(flag_units)) tu.flags.push_back(std::move(u[0]));
    tu.flags = with_own_include(std::move(tu.flags), own_dir);
    for (auto& u : detail::dedup(detail::extract_opt_flags(tokens)))
      for (auto& w : u) tu.opt_flags.push_back(std::move(w));
    units.push_back(std::move(tu));
  }
  return out;
}

}  // namespace quorvane::adapters::cpp::compile_db
