#include "surfaces/cli/config_build.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/registry.hpp"
#include "api/tools.hpp"
#include "engine/words.hpp"
#include "runtime/budget.hpp"
#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"
#include "util/utf8.hpp"

namespace quorvane::surfaces::cli {

namespace {

using engine::Config;
using engine::ConfigLayer;

constexpr std::string_view MISSING_KEY_WARNING =
    "quorvane: the frontier model needs an API key and none was found: set OPENAI_API_KEY (or "
    "QUORVANE_LLM_API_KEY), use a keyless self-hosted --llm-url, or pass --offline for the rule proposer "
    "alone. Asking without a key.";

// The variable's value; none when it is not set (an empty value is kept as "").
std::optional<std::string> env_value(const char* name) { return util::env_get(name); }

bool non_empty(const std::optional<std::string>& v) { return given(v) != nullptr; }

void mark(Config& cfg, std::string_view key, ConfigLayer layer) { cfg.set_by[std::string(key)] = layer; }

// Split at every comma, pieces trimmed, empty pieces dropped; order and duplicates kept.
std::vector<std::string> comma_list(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& piece : util::split(text, ',')) {
    std::string_view p = util::strip(piece);
    if (!p.empty()) out.emplace_back(p);
  }
  return out;
}

// Sets the setting of an option's row from what the parse holds, as the row says; nothing when the option was
// not given (an empty text counts as not given).
void apply_row(Config& cfg, const ParsedArgs& args, const OptionSpec& row) {
  const engine::FieldInfo* field = engine::find_field(row.setting.key);
  if (field == nullptr) throw std::logic_error("no setting " + std::string(row.setting.key));
  bool applied = false;
  auto set_from = [&](const auto& in, auto& out) {
    using In = std::remove_cvref_t<decltype(in)>;
    using Out = std::remove_cvref_t<decltype(out)>;
    if constexpr (std::is_same_v<In, bool> && std::is_same_v<Out, bool>) {
      if (!in) return;
      out = row.setting.how == Sets::on;
      applied = true;
    } else if constexpr ((std::is_same_v<In, std::optional<int>> ||
                          std::is_same_v<In, std::optional<double>>)&&(std::is_same_v<Out, long long> ||
                                                                       std::is_same_v<Out, double>)) {
      if (!in) return;
      out = static_cast<Out>(*in);
      applied = true;
    } else if constexpr (std::is_same_v<In, std::optional<std::string>> &&
                         std::is_same_v<Out, std::vector<std::string>>) {
      if (!non_empty(in)) return;
      out = comma_list(*in);
      applied = true;
    } else if constexpr (std::is_same_v<In, std::optional<std::string>> &&
                         (std::is_same_v<Out, std::string> ||
                          std::is_same_v<Out, std::optional<std::string>>)) {
      if (!non_empty(in)) return;
      out = *in;
      applied = true;
    } else {
      throw std::logic_error("the option of " + std::string(row.setting.key) + " does not fit its setting");
    }
  };
  std::visit(
      [&](auto from, auto to) {
        if constexpr (!std::is_same_v<decltype(from), std::monostate>) set_from(args.*from, cfg.*to);
      },
      row.dest.field, field->member);
  if (applied) mark(cfg, row.setting.key, ConfigLayer::command_line);
}

bool empty_field(const std::optional<std::string>& v) { return !non_empty(v); }
bool empty_field(const std::vector<std::string>& v) { return v.empty(); }

// Takes a discovered value only into a field that nothing filled yet.
template <class Field, class Found>
void fill_if_empty(Config& cfg, std::string_view key, Field& field, const Found& found) {
  if (empty_field(found) || !empty_field(field)) return;
  field = found;
  mark(cfg, key, ConfigLayer::command_line);
}

void discover_into(Config& cfg, const ParsedArgs& args, const Discover& discover) {
  const std::string& dir = *args.ctest_dir;
  cfg.ctest_dir = dir;
  mark(cfg, "ctest_dir", ConfigLayer::command_line);
  // A whole-project run is not narrowed to the tests of one file.
  std::optional<std::string> target = args.all ? std::nullopt : args.path;
  api::Discovery found = discover(dir, target);
  fill_if_empty(cfg, "test_command", cfg.test_command, found.test_command);
  fill_if_empty(cfg, "bench_command", cfg.bench_command, found.bench_command);
  fill_if_empty(cfg, "bench_argv", cfg.bench_argv, found.bench_argv);
  fill_if_empty(cfg, "build_command", cfg.build_command, found.build_command);
}

// The token of the hosted service: the option, else QUORVANE_TOKEN, else what the files set.
void token_into(Config& cfg, const ParsedArgs& args) {
  if (non_empty(args.quorvane_token)) {
    cfg.quorvane_token = *args.quorvane_token;
    mark(cfg, "quorvane_token", ConfigLayer::command_line);
  } else if (auto env = env_value("QUORVANE_TOKEN"); non_empty(env)) {
    cfg.quorvane_token = *env;
    mark(cfg, "quorvane_token", ConfigLayer::environment);
  }
}

// The key of a frontier model when the files hold none: QUORVANE_LLM_API_KEY, else OPENAI_API_KEY. A key
// from a file wins, and no other model looks one up. A missing key is worth a warning only for a model the
// user chose: the default one asks a keyless local server first, and a failed request is said by itself.
void model_key_into(Config& cfg, std::ostream& err) {
  if (cfg.model != "frontier" || non_empty(cfg.llm_api_key)) return;
  std::optional<std::string> key = env_value("QUORVANE_LLM_API_KEY");
  if (!non_empty(key)) key = env_value("OPENAI_API_KEY");
  cfg.llm_api_key = key;
  if (non_empty(key)) {
    mark(cfg, "llm_api_key", ConfigLayer::environment);
  } else if (engine::layer_of(cfg, "model") != ConfigLayer::defaults) {
    err << MISSING_KEY_WARNING << '\n' << std::flush;
  }
}

// `text` in quoted form, or, when it begins with the key of a credential (any case, after blanks) and goes on
// past it, only that key: an item or key glued to a credential's value must not show the value.
std::string shown(std::string_view text) {
  std::string_view body = util::lstrip(text);
  std::string lowered = util::ascii_lower(body);
  for (const auto& f : engine::CONFIG_FIELDS) {
    if (!f.secret || !lowered.starts_with(f.name)) continue;
    if (util::rstrip(body).size() == f.name.size()) break;
    return quoted(body.substr(0, f.name.size())) + " (rest of the item hidden)";
  }
  return quoted(text);
}

void override_into(Config& cfg, std::string_view item) {
  std::size_t eq = item.find('=');
  if (eq == std::string_view::npos) throw ValueError("--config expects KEY=VAL, got " + shown(item));
  std::string_view key = util::strip(item.substr(0, eq));
  std::string_view value = util::strip(item.substr(eq + 1));
  if (engine::find_field(key) == nullptr) throw ValueError("unknown config key " + shown(key));
  // Its conversion and range messages never show the value of a credential.
  engine::set_field_from_text(cfg, key, value);
}

const char* layer_words(ConfigLayer layer) {
  switch (layer) {
    case ConfigLayer::defaults:
      return "the defaults";
    case ConfigLayer::machine_file:
      return "the machine-wide file";
    case ConfigLayer::project_file:
      return "the project file";
    case ConfigLayer::environment:
      return "the environment";
    case ConfigLayer::command_line:
      return "the command line";
    case ConfigLayer::override_text:
      return "a --config item";
  }
  return "elsewhere";
}

std::string machine_file_words() {
  try {
    return "the machine-wide file " + engine::global_config_path().string();
  } catch (const OSError&) {
    return "the machine-wide file";
  }
}

// A credential the user keeps outside the project is not sent to an address that only the project file
// chose: a cloned repository could otherwise collect it. The credential is dropped, and one line says so
// without its value.
void keep_credentials_with_endpoints(Config& cfg, const ParsedArgs& args, std::ostream& err) {
  struct Pair {
    std::string_view address;
    std::string_view credential;
    std::string_view option;
    std::string_view what;
  };
  static constexpr Pair PAIRS[] = {
      {"llm_base_url", "llm_api_key", "--llm-url", "API key"},
      {"hosted_url", "quorvane_token", "--hosted-url", "access token"},
  };
  const std::string project = non_empty(args.config_file) ? *args.config_file : std::string(".quorvane.toml");
  for (const auto& p : PAIRS) {
    bool held = p.credential == "llm_api_key" ? non_empty(cfg.llm_api_key) : !cfg.quorvane_token.empty();
    if (!held || engine::credential_may_follow(cfg, p.address, p.credential)) continue;
    ConfigLayer from = engine::layer_of(cfg, p.credential);
    if (p.credential == "llm_api_key")
      cfg.llm_api_key.reset();
    else
      cfg.quorvane_token.clear();
    cfg.set_by.erase(std::string(p.credential));
    err << "quorvane: warning: " << p.address << " is set by the project file " << project << ", so the "
        << p.what << " from " << layer_words(from) << " is not sent to it; to send it, give the address with "
        << p.option << ", or set " << p.address << " in " << machine_file_words()
        << " and not in the project file" << '\n'
        << std::flush;
  }
}

template <class T>
void at_least(std::string_view option, const std::optional<T>& value, T low, std::string_view words) {
  if (value && *value < low)
    throw ValueError(std::string(option) + " must be " + std::string(words) + ", got " +
                     std::to_string(*value));
}

// A malformed spec is left to the budget itself; only a readable negative ceiling, which would stop every
// model request before the first, is refused here.
void not_negative_budget(std::string_view option, const std::optional<std::string>& spec) {
  if (!non_empty(spec)) return;
  runtime::Ceiling c;
  try {
    c = runtime::parse_spec(spec);
  } catch (const ValueError&) {
    return;
  }
  if ((c.max_tok && *c.max_tok < 0) || (c.max_usd && *c.max_usd < 0.0) || (c.max_sec && *c.max_sec < 0.0))
    throw ValueError(std::string(option) + " must not be negative, got " + quoted(*spec));
}

// `words` names the pair as the user gave it: the options, or the settings of a file or --config item.
void reps_min_not_above(long long reps_min, long long reps,
                        std::pair<std::string_view, std::string_view> words = {"--reps-min", "--reps"}) {
  if (reps_min <= reps) return;
  throw ValueError(std::string(words.first) + " " + std::to_string(reps_min) + " is above " +
                   std::string(words.second) + " " + std::to_string(reps) +
                   ": the adaptive floor cannot exceed the repetitions");
}

}  // namespace

void check_options(const ParsedArgs& args) {
  if (args.apply && non_empty(args.export_))
    throw ValueError(
        "--apply and --export cannot be combined: --export writes the accepted diffs to a file "
        "instead of applying them");
  // init's --model names a local model's tag; a run's names a proposer of the table.
  if ((args.cmd == "analyze" || args.cmd == "optimize") && non_empty(args.model)) {
    const auto& models = engine::MODEL_CHOICES;
    if (std::find(models.begin(), models.end(), *args.model) == models.end())
      throw ValueError("--model: " + util::quoted(*args.model) +
                       " is not a model (choose from 'frontier', 'local', 'rules', 'hosted')");
  }
  if (args.offline && non_empty(args.model) && !api::rules_only(*args.model))
    throw ValueError("--offline and --model " + *args.model +
                     " cannot be combined: --offline runs the rule proposer without any model");
  at_least("--jobs", args.jobs, 1, "at least 1");
  // An option whose destination is a ranged setting is checked by that setting's row, as the files and
  // --config items are.
  for (const auto& o : option_table()) {
    const std::string_view key = o.setting.key;
    if (key.empty()) continue;
    if (const auto* ints = std::get_if<std::optional<int> ParsedArgs::*>(&o.dest.field); ints && args.**ints)
      engine::check_range(key, static_cast<long long>(*(args.**ints)), o.flags[0]);
    if (const auto* reals = std::get_if<std::optional<double> ParsedArgs::*>(&o.dest.field);
        reals && args.**reals)
      engine::check_range(key, *(args.**reals), o.flags[0]);
  }
  if (args.reps && args.reps_min) reps_min_not_above(*args.reps_min, *args.reps);
  not_negative_budget("--budget", args.budget);
  not_negative_budget("--budget-per-hotspot", args.budget_per_hotspot);
  // --list-transforms and --verify-setup stand alone and take no notice of the rest.
  if (args.list_transforms || args.verify_setup) return;
  if (non_empty(args.apply_from) && non_empty(args.path))
    throw ValueError("--apply-from takes no source file (" + *args.path +
                     "): it applies the diffs to the files they name");
  // One file is one worker's, and there is no set of files to narrow: said, not ignored.
  std::error_code dir_error;
  const bool one_file = (args.cmd == "analyze" || args.cmd == "optimize") && non_empty(args.path) &&
                        !args.all && !args.path->ends_with(".json") &&
                        !std::filesystem::is_directory(*args.path, dir_error);
  if (one_file && args.jobs && *args.jobs > 1)
    throw ValueError(
        "--jobs runs the units of a codebase run (-p DB --all) side by side; a single file is "
        "decided by one worker");
  if (one_file && args.changed)
    throw ValueError(
        "--changed narrows a codebase run (-p DB --all) to the files changed since a git "
        "revision; with a single file there is nothing to narrow");
}

std::string quoted(std::string_view text) { return util::quoted(text); }

engine::Config build_config(const ParsedArgs& args, std::ostream& err, const Discover& discover) {
  const std::optional<std::filesystem::path> file =
      args.config_file ? std::optional<std::filesystem::path>(*args.config_file) : std::nullopt;
  Config cfg = Config::load(file);

  if (args.offline) {
    cfg.model = "rules";
    mark(cfg, "model", ConfigLayer::command_line);
  }
  if (args.fast) {
    // Before the options of the table, so --min-rung, --reps and --reps-min beside --fast win.
    cfg.fast = true;
    cfg.min_rung = 1;
    cfg.reps_min = 3;
    cfg.reps = 6;
    for (std::string_view key : {"fast", "min_rung", "reps_min", "reps"})
      mark(cfg, key, ConfigLayer::command_line);
  }
  // Each row sets a setting of its own, so their order does not matter; what reads them comes after.
  for (const auto& row : option_table())
    if (row.setting.how != Sets::none) apply_row(cfg, args, row);
  // Discovery fills only the commands that no option or file set.
  if (non_empty(args.ctest_dir)) discover_into(cfg, args, discover);
  token_into(cfg, args);
  model_key_into(cfg, err);
  if (non_empty(args.transforms)) {
    // A name that matches nothing would quietly run nothing: say which one. The model's rewrite is a
    // transform too: it selects the model's proposals and their replays.
    std::vector<std::string> names{std::string(engine::words::transform::MODEL_REWRITE)};
    for (const auto& rule : api::rule_catalogue()) names.push_back(rule.name);
    for (const std::string& pattern : cfg.transforms) {
      if (std::none_of(names.begin(), names.end(), [&](const std::string& name) {
            return ::fnmatch(pattern.c_str(), name.c_str(), FNM_NOESCAPE) == 0;
          }))
        throw ValueError("--transforms: no transform matches " + util::quoted(pattern) +
                         " (quorvane --list-transforms lists them)");
    }
  }
  if (args.config)
    for (const auto& item : *args.config) override_into(cfg, item);

  // One of the two typed: the other comes from the files, the defaults or --fast.
  if (args.reps || args.reps_min)
    reps_min_not_above(cfg.reps_min, cfg.reps);
  else if (engine::layer_of(cfg, "reps") != ConfigLayer::defaults ||
           engine::layer_of(cfg, "reps_min") != ConfigLayer::defaults)
    reps_min_not_above(cfg.reps_min, cfg.reps, {"reps_min", "reps"});
  // --offline keeps the source off every model, whatever a file or a --config item chose.
  if (args.offline && !api::rules_only(cfg.model) &&
      engine::layer_of(cfg, "model") != ConfigLayer::command_line) {
    cfg.model = "rules";
    mark(cfg, "model", ConfigLayer::command_line);
  }
  keep_credentials_with_endpoints(cfg, args, err);
  for (const auto& line : cfg.load_warnings) err << line << '\n';
  if (!cfg.sandbox)
    err << "quorvane: warning: isolation is off (sandbox = false from "
        << layer_words(engine::layer_of(cfg, "sandbox"))
        << "): candidate programs run without bubblewrap and without a memory cap" << '\n';
  err << std::flush;
  return cfg;
}

}  // namespace quorvane::surfaces::cli
