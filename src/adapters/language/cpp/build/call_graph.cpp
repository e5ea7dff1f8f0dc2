/*
 * Compiles the original and the rewritten text of a unit to IR, turns each into a graph of names
 * and walks both from the asked function, each under its own linker name. What only the rewritten
 * walk reaches, narrowed to the user's own functions and templates, goes to the reply rules for
 * the verdict. The original is read first: without its graph there is nothing to compare, so no
 * rewritten text is compiled. The original's graphs sit in a short list shared by all threads
 * under a mutex, while rewritten ones are built anew. Exceptions that escape these steps end as a
 * refusal that is not definite.
 */
#include "adapters/language/cpp/build/call_graph.hpp"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <sstream>
#include <unordered_map>

#include "adapters/language/cpp/analysis/reply_subset.hpp"
#include "adapters/language/cpp/build/compile_internal.hpp"
#include "adapters/language/cpp/build/run_options.hpp"
#include "adapters/language/cpp/pure_library.hpp"
#include "util/digest.hpp"
#include "util/fs.hpp"
#include "util/newlines.hpp"
#include "util/paths.hpp"
#include "util/proc.hpp"
#include "util/temp_dir.hpp"

namespace quorvane::adapters::cpp::build {

namespace {

// The characters an LLVM identifier may hold without quotes; a name with any other character is
// written in quotes, which symbol_at handles apart.
bool symbol_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '$' || c == '-';
}

// The name after the '@' at `at` (quoted names unquoted), and where it ends.
std::string symbol_at(std::string_view line, std::size_t at, std::size_t& end) {
  std::size_t i = at + 1;
  if (i < line.size() && line[i] == '"') {
    const std::size_t close = line.find('"', i + 1);
    end = close == std::string_view::npos ? line.size() : close + 1;
    // `end` lies one past the closing quote, so both quotes are taken off: for @"a b" at 0, i is
    // 1, end is 6, and the three characters from 2 give "a b".
    return std::string(line.substr(i + 1, end - i - 2));
  }
  std::size_t j = i;
  while (j < line.size() && symbol_char(line[j])) ++j;
  end = j;
  return std::string(line.substr(i, j - i));
}

// Every '@name' of the line from `from` on, outside string constants (c"...", whose quotes are escaped).
void symbols_in(std::string_view line, std::size_t from, std::vector<std::string>& out) {
  for (std::size_t i = from; i < line.size(); ++i) {
    const char c = line[i];
    // Text in a constant may hold an '@' that names nothing: c"a@b" would otherwise add an edge to
    // "b".
    if (c == '"' && i > 0 && line[i - 1] == 'c') {
      const std::size_t close = line.find('"', i + 1);
      if (close == std::string_view::npos) return;
      i = close;
      continue;
    }
    if (c != '@') continue;
    std::size_t end = i;
    std::string s = symbol_at(line, i, end);
    if (!s.empty()) out.push_back(std::move(s));
    // The loop's own increment then lands on `end`, the first character after the name.
    i = end - 1;
  }
}

// The compiler that reads the unit into IR: the unit's own when it is a clang, else clang++ on the PATH.
std::optional<std::string> ir_compiler(const std::string& cxx) {
  if (util::path_name(cxx).find("clang") != std::string::npos) return cxx;
  if (util::find_executable("clang++")) return std::string("clang++");
  return std::nullopt;
}

// `graph` is filled only when `error` stayed empty, so callers test the graph and use the error
// for their message.
struct IrBuild {
  std::optional<IrGraph> graph;
  std::string error;
  bool definite = true;  // false when a limit or the disk stopped it
};

// Numbers the temporaries within the process; together with the pid it keeps threads and processes
// that share a work directory off each other's files.
std::atomic<unsigned long> g_ir_files{0};

IrBuild compile_ir(const runtime::ProcessRunner& runner, const std::string& clang, const std::string& text,
                   const UnitObjects& unit) {
  const std::string stem = unit.workdir + "/quorvane-ir-" + std::to_string(::getpid()) + "-" +
                           std::to_string(g_ir_files.fetch_add(1));
  const std::string src = stem + ".cpp";
  const std::string out = stem + ".ll";
  util::overwrite_file(src, text);
  std::vector<std::string> cmd{clang};
  cmd.insert(cmd.end(), unit.flags.begin(), unit.flags.end());
  const std::string dir = util::path_parent(unit.file);
  if (!dir.empty()) {
    // The text is compiled from the work directory, so its quoted includes would no longer be
    // looked up beside the user's file without this.
    cmd.push_back("-iquote");
    cmd.push_back(dir);
  }
  // Every definition, also an unused static or inline one: the function asked about may be either.
  for (const char* w : {"-x", "c++", "-O0", "-g0", "-femit-all-decls", "-S", "-emit-llvm", "-o"})
    cmd.emplace_back(w);
  // Must directly follow the "-o" that ends the list above; the source comes after "-x c++", which
  // applies only to later inputs.
  cmd.push_back(out);
  cmd.push_back(src);
  runtime::RunOptions opts = timed(unit.timeout_sec);
  opts.env_overrides = detail::build_environment(unit.workdir);
  IrBuild b;
  runtime::RunResult r;
  try {
    r = runner.run(cmd, opts);
  } catch (const std::exception& e) {
    b.error = e.what();
    b.definite = false;
  }
  if (b.error.empty() && !r.ok()) {
    // A timeout or a full disk says nothing about the code, so only other compile failures count
    // as a lasting answer.
    b.definite = !r.timed_out && !util::no_space_in_temp(r.stderr);
    std::vector<std::string> lines = util::split_lines(r.stderr);
    b.error = lines.empty() ? std::string("the compiler failed") : lines.front();
  }
  if (b.error.empty()) {
    // Not util::read_bytes: it throws, and the temporaries below must go whatever the read gives.
    std::ifstream in(out, std::ios::binary);
    std::ostringstream ir;
    ir << in.rdbuf();
    b.graph = read_ir_graph(ir.str());
  }
  ::unlink(src.c_str());
  ::unlink(out.c_str());
  return b;
}

// The original's graph for the same text, flags, compiler and place: every reply to one function compiles
// only its own text.
constexpr std::size_t GRAPH_MEMO_SIZE = 8;
// Guards g_graphs. It is not held during a compile, so callers that miss the same key together
// each compile it.
std::mutex g_graph_mu;
std::list<std::pair<std::string, IrBuild>> g_graphs;  // most recently used first

IrBuild original_graph(const runtime::ProcessRunner& runner, const std::string& clang,
                       const UnitObjects& unit) {
  std::string k = clang + '\0' + unit.file + '\0';
  // The NUL after each part keeps different splits apart: flags "a", "bc" and "ab", "c" give
  // different keys.
  for (const std::string& f : unit.flags) k += f + '\0';
  const std::string key = util::sha1_hex(k + unit.original);
  {
    std::lock_guard lock(g_graph_mu);
    for (auto it = g_graphs.begin(); it != g_graphs.end(); ++it) {
      if (it->first != key) continue;
      g_graphs.splice(g_graphs.begin(), g_graphs, it);
      // Returned as a copy made under the lock, so a later eviction cannot touch what the caller
      // holds.
      return g_graphs.front().second;
    }
  }
  IrBuild b = compile_ir(runner, clang, unit.original, unit);
  // A definite failure is remembered too, which spares a file clang cannot read from being
  // compiled for every reply; an indefinite one is tried again.
  if (!b.definite) return b;
  std::lock_guard lock(g_graph_mu);
  g_graphs.emplace_front(key, b);
  if (g_graphs.size() > GRAPH_MEMO_SIZE) g_graphs.pop_back();
  return b;
}

// "std::max_element" for an instantiation, whose demangled name leads with its result type
// ("__gnu_cxx::__normal_iterator std::max_element" once the arguments are gone).
std::string short_name(const std::string& symbol) {
  std::string q = qualified_symbol(demangle(symbol));
  // Tries spaces from the last to the first. At position 0 the search has to stop by hand: sp - 1
  // would wrap to npos and find the last space again, without end.
  for (std::size_t sp = q.rfind(' '); sp != std::string::npos;
       sp = sp == 0 ? std::string::npos : q.rfind(' ', sp - 1)) {
    const std::string_view before = std::string_view(q).substr(0, sp);
    if (before.size() >= 8 && before.substr(before.size() - 8) == "operator") continue;  // "operator new"
    return q.substr(sp + 1);
  }
  return q;
}

// Writes `definite` only where a graph is missing, so the caller must have set it beforehand. A
// throw while reading the rewritten text is left to call_graph_refusal, unlike one for the
// original, which ends the check without a refusal.
std::optional<std::string> reach_refusal(const runtime::ProcessRunner& runner, const UnitObjects& unit,
                                         bool& definite) {
  const std::optional<std::string> clang = ir_compiler(unit.cxx);
  if (!clang) return std::nullopt;
  // A user's file that libclang cannot read is checked on patterns alone, as the rest of the run reads it.
  std::optional<std::string> root_before;
  try {
    root_before = analysis::function_mangling(unit.original, unit.func, unit.parse_flags);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::optional<std::string> root_after =
      analysis::function_mangling(unit.rewritten, unit.func, unit.parse_flags);
  if (!root_after || !root_before) return std::nullopt;
  const IrBuild before = original_graph(runner, *clang, unit);
  if (!before.graph) {
    definite = before.definite;
    return std::nullopt;  // the user's own file is not clang's to read: nothing to compare with
  }
  const IrBuild after = compile_ir(runner, *clang, unit.rewritten, unit);
  if (!after.graph) {
    definite = after.definite;
    return "the rewritten file does not compile with " + *clang + " to read its calls: " + after.error;
  }
  // Without this test a missing root would pass unnoticed, since a walk from a name the graph
  // lacks reaches nothing.
  if (!after.graph->has(*root_after) && before.graph->has(*root_before))
    return "the rewritten file's calls could not be read: " + *clang + " emitted no '" + unit.func + "'";
  std::set<std::string> had;
  for (const std::vector<std::string>& path : reached_definitions(*before.graph, *root_before))
    had.insert(path.back());
  const analysis::UserFunctions user = analysis::user_functions(unit.rewritten, unit.parse_flags);
  std::vector<analysis::ReachedFunction> reached;
  for (const std::vector<std::string>& path : reached_definitions(*after.graph, *root_after)) {
    const std::string& symbol = path.back();
    // What the original already reached is no change of the rewrite, whatever path leads there
    // now.
    if (had.count(symbol) != 0) continue;
    const std::string name = short_name(symbol);
    // Library functions drop out here. An instantiated template has a linker name of its own for
    // each set of arguments, so templates are matched by their short name.
    if (user.symbols.count(symbol) == 0 && user.templates.count(name) == 0) continue;
    // The third part is the first step on the way: for root, std::max_element, operator< the path
    // has three entries and path[1] is std::max_element. It is empty when the root names the
    // function directly.
    reached.push_back({symbol, name, path.size() > 2 ? short_name(path[1]) : std::string()});
  }
  return analysis::reached_function_refusal(unit.original, unit.rewritten, unit.func, reached,
                                            unit.parse_flags);
}

}  // namespace

IrGraph read_ir_graph(std::string_view ir) {
  IrGraph g;
  // The list of the definition being read, null between definitions. It may point into the map
  // because std::map never moves its elements on insertion.
  std::vector<std::string>* body = nullptr;
  for (std::string_view line : util::split_lines(ir)) {
    if (body != nullptr) {
      if (line.rfind("}", 0) == 0) {
        body = nullptr;
        continue;
      }
      symbols_in(line, 0, *body);
      continue;
    }
    // "declare" lines match no branch and get no entry, so a function merely declared is never
    // counted as reached.
    if (line.rfind("define ", 0) == 0) {
      const std::size_t at = line.find('@');
      if (at == std::string_view::npos) continue;
      std::size_t end = at;
      body = &g.names[symbol_at(line, at, end)];
      // The rest of the header line can name symbols as well, such as the personality function for
      // exceptions.
      symbols_in(line, end, *body);
      continue;
    }
    if (line.rfind("@", 0) == 0) {  // a global and its initialiser
      std::size_t end = 0;
      std::vector<std::string>& names = g.names[symbol_at(line, 0, end)];
      symbols_in(line, end, names);
    }
  }
  return g;
}

std::vector<std::vector<std::string>> reached_definitions(const IrGraph& graph, const std::string& root) {
  std::vector<std::vector<std::string>> out;
  // Serves as the visited set and as the way back: the root's empty parent ends the path loop, and
  // its entry keeps a recursive call from listing the root.
  std::unordered_map<std::string, std::string> parent{{root, std::string()}};
  std::deque<std::string> queue{root};
  while (!queue.empty()) {
    const std::string at = queue.front();
    queue.pop_front();
    auto it = graph.names.find(at);
    if (it == graph.names.end()) continue;
    for (const std::string& next : it->second) {
      // First sight of a name fixes its parent, so cycles end and the path kept is a shortest one.
      // If f names g, and g names h and f, then h yields f, g, h and the second f is skipped.
      if (!graph.has(next) || !parent.emplace(next, at).second) continue;
      std::vector<std::string> path{next};
      for (std::string p = at; !p.empty(); p = parent[p]) path.push_back(p);
      out.emplace_back(path.rbegin(), path.rend());
      queue.push_back(next);
    }
  }
  return out;
}

// Fails closed: an exception becomes a refusal rather than a pass, with `definite` cleared because
// another run may succeed.
std::optional<std::string> call_graph_refusal(const runtime::ProcessRunner& runner, const UnitObjects& unit,
                                              bool& definite) {
  if (unit.func.empty()) return std::nullopt;
  try {
    return reach_refusal(runner, unit, definite);
  } catch (const std::exception& e) {
    definite = false;
    return std::string("the rewrite's calls could not be read: ") + e.what();
  }
}

}  // namespace quorvane::adapters::cpp::build
