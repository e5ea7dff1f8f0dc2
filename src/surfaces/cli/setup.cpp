#include "surfaces/cli/setup.hpp"

#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "api/engine.hpp"
#include "api/tools.hpp"
#include "engine/config.hpp"
#include "engine/progress.hpp"
#include "engine/workspace.hpp"
#include "examples/demo_source.hpp"
#include "runtime/provision.hpp"
#include "runtime/receipt.hpp"
#include "runtime/sandbox.hpp"
#include "surfaces/cli/render.hpp"
#include "surfaces/cli/setup_internal.hpp"
#include "surfaces/cli/targets.hpp"
#include "util/digest.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/json_text.hpp"
#include "util/proc.hpp"
#include "util/strings.hpp"
#include "util/temp_dir.hpp"
#include "util/utf8.hpp"

namespace quorvane::surfaces::cli {

namespace {

namespace fs = std::filesystem;
namespace provision = runtime::provision;
namespace receipt = runtime::receipt;
namespace workspace = engine::workspace;

std::optional<std::string> which(const SetupProbes& probes, const std::string& name) {
  if (probes.which) return probes.which(name);
  return util::find_executable(name);
}

std::optional<std::string> sanitizers(const SetupProbes& probes) {
  if (probes.sanitizer_toolchain) return probes.sanitizer_toolchain();
  return api::sanitizer_toolchain();
}

bool isolation(const SetupProbes& probes) {
  if (probes.isolation_available) return probes.isolation_available();
  return runtime::isolation_available();
}

bool memory_cap(const SetupProbes& probes) {
  if (probes.memory_cap_available) return probes.memory_cap_available();
  return runtime::memory_cap_available();
}

std::optional<std::string> process_bound(const SetupProbes& probes) {
  if (probes.process_bound) return probes.process_bound();
  return runtime::process_bound_status();
}

std::vector<std::string> ccache(const SetupProbes& probes) {
  if (probes.ccache_prefix) return probes.ccache_prefix();
  return api::ccache_prefix();
}

std::vector<std::string> linker(const SetupProbes& probes, const std::string& cxx) {
  if (probes.fast_linker) return probes.fast_linker(cxx);
  return api::fast_linker(cxx);
}

// One checklist line of init: the key word in an 11-character column, then the text.
std::string item(std::string_view key, std::string_view text) {
  return "  " + util::pad_right(key, 11) + std::string(text);
}

std::optional<std::string> text_member(const nlohmann::ordered_json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absolute and lexically normal: the receipt claims a path in the form the uninstaller compares.
fs::path claim_form(const fs::path& p) { return fs::absolute(p).lexically_normal(); }

// A fresh private directory "<temp root>/quorvane-demo-XXXXXX", absolute.
fs::path make_demo_dir() { return claim_form(util::make_temp_dir("quorvane-demo-")); }

}  // namespace

namespace detail {

void prov_emit(const std::string& msg, provision::Tone tone, const std::string& hint) {
  std::string line = tone == provision::Tone::ok     ? col(msg, "32")
                     : tone == provision::Tone::warn ? col(msg, "33")
                                                     : msg;
  if (!hint.empty()) line += " \u2014 " + hint;
  std::cout << line << '\n';
}

}  // namespace detail

bool has_libclang() { return api::has_libclang(); }

namespace {

bool libclang(const SetupProbes& probes) {
  return probes.has_libclang ? probes.has_libclang() : has_libclang();
}

}  // namespace

namespace {

// One probe's answer; a probe that fails (a tool that cannot be started, an unusable directory) reports its
// tool as missing, so that the table is always printed whole. A stop still ends the check.
template <class F>
auto answer_of(F&& probe) -> decltype(probe()) {
  try {
    return probe();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

int verify_setup(SetupOutput output, const Output& io, const SetupProbes& probes) {
  struct Row {
    std::string_view label;
    std::optional<std::string> value;
    bool required;
    std::string_view package;  // the Debian package that provides it; empty when none does
  };
  auto when = [](bool present, std::string value) {
    return present ? std::optional(std::move(value)) : std::nullopt;
  };
  // The toolchain probe goes first; a braced list then runs the other probes in row order.
  std::optional<std::string> sanitizer = answer_of([&] { return sanitizers(probes); });
  std::optional<std::string> clang = answer_of([&] { return which(probes, "clang++"); });
  std::optional<std::string> gxx = answer_of([&] { return which(probes, "g++"); });
  // The driver builds fall back to when clang++ is missing.
  const std::string compiler = clang || !gxx ? "clang++" : "g++";
  std::vector<Row> rows{
      {"clang++", clang, true, "clang"},
      {"g++", gxx, true, "g++"},
      {"sanitizers (Rung 3)", sanitizer, true, "libclang-rt-14-dev"},
      {"libclang", when(answer_of([&] { return libclang(probes); }), "ok"), true, "libclang1-14"},
      {"sandbox isolation", when(answer_of([&] { return isolation(probes); }), "bwrap (no-net, ro-fs)"),
       false, "bubblewrap"},
      // Some cap holds on every machine: without the systemd scope, an address-space limit (and the
      // sanitizers' own resident-memory limit for their builds).
      {"sandbox memory cap",
       answer_of([&] { return memory_cap(probes); }) ? "cgroup (systemd-run)"
                                                     : "RLIMIT_AS (sanitizer runs: their RSS limit)",
       false, "systemd"},
      {"sandbox process cap", answer_of([&] { return process_bound(probes); }), false, "systemd"},
      {"ccache",
       [&] {
         auto prefix = answer_of([&] { return ccache(probes); });
         return prefix.empty() ? std::nullopt : std::optional(prefix.front());
       }(),
       false, "ccache"},
      {"fast linker",
       [&] {
         auto flags = answer_of([&] { return linker(probes, compiler); });
         return std::optional(flags.empty() ? std::string("default ld") : util::join(flags, " "));
       }(),
       false, "mold"},
  };

  bool ok = true;
  for (const auto& row : rows)
    if (row.required && !(row.value && !row.value->empty())) ok = false;

  if (output == SetupOutput::json) {
    nlohmann::ordered_json tools = nlohmann::ordered_json::array();
    for (const auto& row : rows) {
      const bool present = row.value && !row.value->empty();
      tools.push_back({{"tool", row.label},
                       {"found", present ? nlohmann::ordered_json(*row.value) : nullptr},
                       {"required", row.required},
                       {"package", present ? nullptr : nlohmann::ordered_json(row.package)}});
    }
    io.out << util::json_indent2(nlohmann::ordered_json{{"ok", ok}, {"toolchain", tools}}) << '\n';
    io.out.flush();
    return ok ? 0 : 2;
  }

  io.out << col("toolchain", "1") << ":\n";
  for (const auto& row : rows) {
    const bool present = row.value && !row.value->empty();
    std::string shown = present ? *row.value : std::string("MISSING");
    if (!present && !row.package.empty()) shown += " (Debian package " + std::string(row.package) + ")";
    io.out << "  " << (present ? col("\u2713", "32") : col("\u2717", "31")) << ' '
           << util::pad_right(row.label, 22) << ' ' << shown << '\n';
  }
  io.out.flush();
  return ok ? 0 : 2;
}

int init_workspace(const InitOptions& opts) {
  const fs::path root = opts.root.value_or(".");
  const engine::Config cfg = engine::Config::load();
  const std::string requested = opts.model && !opts.model->empty() ? *opts.model : cfg.llm_model;
  const std::string& host = cfg.llm_base_url;

  const nlohmann::ordered_json summary = workspace::init(root, requested, host);
  const fs::path ws = root / workspace::DIRNAME;
  const bool existed = summary.value("existed", false);
  // Claimed at once, so that a failure further on still leaves the uninstaller able to remove it.
  if (!existed) receipt::record_workspace(claim_form(ws));
  const bool ignored_now = workspace::gitignore_add(root);

  std::cout << col(std::string("\u2713 QUORVANE workspace ") +
                       (existed ? "already initialized" : "initialized"),
                   "32")
            << " at " << summary.value("workspace", ws.string()) << "/\n";
  std::cout << item("ledger", util::pad_right(".quorvane/ledger.jsonl", 25) +
                                  "(every accept/reject: transform, rung, \u0394)")
            << '\n';
  std::cout << item("baselines", util::pad_right(".quorvane/baselines/", 25) +
                                     "(regression floor \u2014 filled as you optimize)")
            << '\n';
  if (ignored_now) std::cout << item("gitignore", "added `.quorvane/`") << '\n';
  std::cout.flush();  // provisioning's own children write to the terminal directly

  const provision::Provisioned prov = provision::ensure_local_model(
      host, requested,
      {.pull = opts.pull ? provision::Pull::yes : provision::Pull::no,
       .install = opts.install_ollama ? provision::InstallServer::yes : provision::InstallServer::no,
       .emit = detail::prov_emit,
       .machine = opts.machine});

  // The pointer moves only between the requested tag and its base (or fills a missing one); a model the user
  // chose stays.
  const std::optional<std::string> recorded =
      text_member(summary.value("model", nlohmann::ordered_json()), "model");
  if (recorded != prov.model &&
      (!recorded || *recorded == requested || recorded == provision::base_model(requested))) {
    workspace::write_model(ws, prov.model, host);
    if (recorded)
      std::cout << item("model", "local pointer updated: " + *recorded + " \u2192 " + prov.model) << '\n';
  }

  // A setting that points every later run at a server that does not list the model would only fail each
  // time: until it does, the files this run writes ask for the rules.
  const std::string_view proposer = prov.ready ? "local" : "rules";
  const bool wrote_config = workspace::write_starter_config(root, requested, host, proposer);
  if (wrote_config)
    std::cout << item("config", "wrote starter .quorvane.toml (committed team config)") << '\n';

  if (opts.set_global) {
    const bool was_there = util::exists(engine::global_config_path());
    const fs::path file = workspace::write_global_config(requested, host, proposer);
    // Only a file this run created is ours to remove later; its digest lets the uninstaller spot edits.
    if (!was_there && util::exists(file, util::FollowLinks::no))
      receipt::record_file(claim_form(file), util::sha256_hex(util::read_bytes(file)));
    std::cout << item("global", "machine-wide defaults at " + file.string()) << '\n';
  }

  if (!prov.ready && wrote_config)
    std::cout << col(item("note", "'" + requested +
                                      "' isn't built on this machine, so the starter config runs the rules "
                                      "\u2014 `quorvane init --pull` builds it; then set model = \"local\""),
                     "33")
              << '\n';
  else if (!prov.ready)
    std::cout << col(item("note",
                          "config asks for '" + requested +
                              "', which isn't built on this machine \u2014 `quorvane init --pull` fixes it"),
                     "33")
              << '\n';
  // What is ready and what is not, in one line: the rules always run; the model only once it is served.
  std::cout << "\n  ready \u2192 try " << col("quorvane optimize <file>", "1")
            << (prov.ready ? "" : "  (the rule proposer only: the local model is not ready)") << '\n';
  std::cout.flush();
  return 0;
}

int demo(Keep keep, const SetupProbes& probes) {
  // The parser library first; one message serves both.
  if (!libclang(probes) || !which(probes, "clang++")) {
    std::cout << col("  ! demo needs clang++ (and libclang)", "33")
              << " \u2014 run `quorvane analyze --verify-setup` to see what's missing\n";
    std::cout.flush();
    return 2;
  }

  const fs::path dir = make_demo_dir();
  const std::string target = (dir / examples::DEMO_NAME).string();
  util::overwrite_file(target, examples::DEMO_SOURCE);

  std::cout << col("QUORVANE demo", "1") << " \u2014 optimizing " << target << '\n';
  std::cout
      << col("  rule proposer (--offline): no model, no key. Real compile, differential test, sanitizers, "
             "benchmark.",
             "2")
      << "\n\n";
  std::cout.flush();

  // Code defaults only: no machine-wide or project file can pick another proposer, rung or model.
  engine::Config cfg;
  cfg.model = "rules";
  std::vector<engine::Verdict> verdicts;
  // The lines analyze prints, as each decision moves on: the demo is not silent while it builds and runs.
  const engine::progress::ScopedSink live(
      [](const engine::progress::Step& s) { std::cerr << (step_line(s) + "\n") << std::flush; });
  if (probes.optimize) {
    verdicts = probes.optimize(cfg, target);
  } else {
    api::Engine eng(cfg);
    verdicts = eng.optimize(target, engine::Apply::yes).verdicts;
  }

  render_human(std::cout, verdicts, {.applying = true});
  if (keep == Keep::yes) {
    std::cout << "\n  source + applied change left in " << dir.string() << "/\n";
  } else {
    std::error_code ec;
    fs::remove_all(dir, ec);  // a copy that cannot be removed is only clutter in the temporary directory
    std::cout << "\n  (temp copy removed; pass --keep to inspect the rewritten source)\n";
  }
  std::cout << "  next \u2192 " << col("quorvane optimize <your-file.cpp> --offline", "1") << '\n';
  std::cout.flush();
  for (const auto& v : verdicts)
    if (v.accepted) return 0;
  return 1;
}

}  // namespace quorvane::surfaces::cli
