// The run configuration: every tunable and the gate policy in one record, layered from code defaults, the
// machine-wide file and the project file. One field table drives loading, by-name overrides and rendering.
#pragma once

#include <array>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvane::engine {

// The kind of value a field holds; decides how TOML values and override texts are accepted.
enum class FieldKind { Int, Real, Bool, Str, OptStr, StrList, RealMap };

namespace detail {
template <FieldKind K>
struct KindType;
template <>
struct KindType<FieldKind::Int> {
  using type = long long;
};
template <>
struct KindType<FieldKind::Real> {
  using type = double;
};
template <>
struct KindType<FieldKind::Bool> {
  using type = bool;
};
template <>
struct KindType<FieldKind::Str> {
  using type = std::string;
};
template <>
struct KindType<FieldKind::OptStr> {
  using type = std::optional<std::string>;
};
template <>
struct KindType<FieldKind::StrList> {
  using type = std::vector<std::string>;
};
template <>
struct KindType<FieldKind::RealMap> {
  using type = std::map<std::string, double>;
};
}  // namespace detail

// The field table: X(name, kind, default...). Declaration order is the key order of renderings.
#define QUORVANE_CONFIG_FIELDS(X)                                             \
  X(min_rung, Int, 3)                                                         \
  X(objectives, StrList, {"p50", "p99", "peak_memory"})                       \
  X(allow_regression, RealMap, {{"binary_size", 0.1}, {"peak_memory", 0.12}}) \
  X(min_speedup_pct, Real, 2.0)                                               \
  X(fp_tolerance, Real, 0.0)                                                  \
  X(hotspot_floor_pct, Real, 5.0)                                             \
  X(reps, Int, 12)                                                            \
  X(reps_min, Int, 5)                                                         \
  X(adaptive, Bool, true)                                                     \
  X(confirm_accepts, Bool, true)                                              \
  X(fast, Bool, false)                                                        \
  X(profile, OptStr)                                                          \
  X(test_command, OptStr)                                                     \
  X(test_dir, OptStr)                                                         \
  X(test_timeout_sec, Int, 600)                                               \
  X(build_timeout_sec, Int, 120)                                              \
  X(bench_command, OptStr)                                                    \
  X(bench_dir, OptStr)                                                        \
  X(bench_runs, Int, 5)                                                       \
  X(ctest_dir, OptStr)                                                        \
  X(build_command, OptStr)                                                    \
  X(bench_argv, StrList)                                                      \
  X(metamorphic, Bool, false)                                                 \
  X(sandbox, Bool, true)                                                      \
  X(sandbox_mem_mb, Int, 2048)                                                \
  X(model, Str, "frontier")                                                   \
  X(transforms, StrList, {"*"})                                               \
  X(budget, OptStr)                                                           \
  X(budget_per_hotspot, OptStr)                                               \
  X(llm_price_input, Real, 3.0)                                               \
  X(llm_price_output, Real, 15.0)                                             \
  X(llm_base_url, Str, "http://127.0.0.1:11434")                              \
  X(llm_model, Str, "quorvane2.5-coder:7b")                                   \
  X(llm_api_key, OptStr)                                                      \
  X(llm_timeout_sec, Int, 180)                                                \
  X(hosted_url, Str, "http://127.0.0.1:8724")                                 \
  X(quorvane_token, Str, "")                                                  \
  X(candidates, Int, 1)                                                       \
  X(repair_rounds, Int, 3)                                                    \
  X(use_cache, Bool, true)                                                    \
  X(refine, Bool, false)                                                      \
  X(fuzz_inputs, Int, 1000)                                                   \
  X(seed, Int, 0)

// The configuration layer that set a field's value. The files are read in this order; a command line then
// sets fields from its options, from the environment (credential fallbacks) and from override texts.
enum class ConfigLayer { defaults, machine_file, project_file, environment, command_line, override_text };

// Every tunable of a run. A default-constructed record holds the code defaults; each record owns fresh
// containers. Every field is also a key of the [quorvane] table of the configuration files.
struct Config {
#define QUORVANE_CONFIG_MEMBER(name, kind, ...) detail::KindType<FieldKind::kind>::type name{__VA_ARGS__};
  QUORVANE_CONFIG_FIELDS(QUORVANE_CONFIG_MEMBER)
#undef QUORVANE_CONFIG_MEMBER

  // The layer that set each field, for the fields a file, the command line, the environment or an override
  // text set; a field missing here holds its code default or a value assigned in code. Read through
  // `layer_of`.
  std::map<std::string, ConfigLayer, std::less<>> set_by{};
  // Warning lines of `load` for settings of the project file that it did not take (isolation it may not
  // weaken); the command line prints them.
  std::vector<std::string> load_warnings{};

  // Code defaults, then the machine-wide file, then the project file (`path`, or ".quorvane.toml" in the
  // current directory when absent or empty). A key that names no field is a ValueError naming the file and
  // the key. The project file may not weaken isolation: a `sandbox = false` or a larger `sandbox_mem_mb`
  // than the layers below set is not taken, and a line of `load_warnings` says so. A missing default file is
  // skipped; a missing file named by `path` is a ValueError. Throws TomlParseError for invalid TOML,
  // ValueError for a value whose kind does not fit its field or that is outside its range (FIELD_RANGES),
  // OSError for a file that cannot be read.
  static Config load(const std::optional<std::filesystem::path>& path = std::nullopt);
};

// A pointer to one member of Config, of the member's own type.
using FieldMember = std::variant<long long Config::*, double Config::*, bool Config::*, std::string Config::*,
                                 std::optional<std::string> Config::*, std::vector<std::string> Config::*,
                                 std::map<std::string, double> Config::*>;

// One row of the field table.
struct FieldInfo {
  std::string_view name;
  FieldKind kind;
  FieldMember member;
  // Credentials: never written into a message, a rendering or a generated file.
  bool secret;
};

inline constexpr std::array CONFIG_FIELDS = {
#define QUORVANE_CONFIG_ROW(name, kind, ...)                    \
  FieldInfo{#name, FieldKind::kind, FieldMember{&Config::name}, \
            std::string_view(#name) == "llm_api_key" || std::string_view(#name) == "quorvane_token"},
    QUORVANE_CONFIG_FIELDS(QUORVANE_CONFIG_ROW)
#undef QUORVANE_CONFIG_ROW
};

// The field named `name`, or nullptr when no field has that name.
const FieldInfo* find_field(std::string_view name) noexcept;

// The range of a numeric setting. Its option, a --config item and the configuration files check a value
// against the same row, so each route refuses it in the same words. One row per numeric setting; a real
// must also be finite (NaN and infinities are refused). For allow_regression the row bounds each entry.
struct FieldRange {
  std::string_view key;
  double low;
  std::optional<double> high;  // none: no upper end
  std::string_view note;       // what the ends (0 above all) mean, said after the range; may be empty
};

inline constexpr std::array FIELD_RANGES = {
    FieldRange{"min_rung", 1, 3, "1 = differential test, 3 = sanitizers"},
    FieldRange{"allow_regression", 0, std::nullopt, "a fraction per objective; 0 = may not increase"},
    FieldRange{"min_speedup_pct", 0, 100, "0 = no smallest gain; the project-test check then takes 2"},
    FieldRange{"fp_tolerance", 0, 1, "0 = exact comparison"},
    FieldRange{"hotspot_floor_pct", 0, 100, "0 = no floor"},
    FieldRange{"reps", 1, std::nullopt, ""},
    FieldRange{"reps_min", 1, std::nullopt, ""},
    FieldRange{"test_timeout_sec", 1, std::nullopt, "seconds"},
    FieldRange{"build_timeout_sec", 1, 86400, "seconds of compiler CPU per compile or link step"},
    FieldRange{"bench_runs", 1, std::nullopt, ""},
    FieldRange{"sandbox_mem_mb", 64, 1048576, "megabytes; the cap stays on while isolation is on"},
    FieldRange{"llm_price_input", 0, std::nullopt, "per million tokens; 0 = free"},
    FieldRange{"llm_price_output", 0, std::nullopt, "per million tokens; 0 = free"},
    FieldRange{"llm_timeout_sec", 1, std::nullopt, "seconds"},
    FieldRange{"candidates", 1, std::nullopt, ""},
    FieldRange{"repair_rounds", 0, std::nullopt, "0 = no repair requests"},
    FieldRange{"fuzz_inputs", 0, std::nullopt, "0 = the fixed edge sizes only"},
    FieldRange{"seed", 0, std::nullopt, ""},
};

// The range of the setting `key`, or nullptr when it has none.
const FieldRange* find_range(std::string_view key) noexcept;

// The range of a row in words: "from 1 to 3 (1 = differential test, 3 = sanitizers)", "at least 1",
// "0 or more (0 = no repair requests)".
std::string range_words(const FieldRange& r);

// Throws ValueError "<subject> must be <range>, got <value>" when `value` is outside the range of `key`
// (nothing when `key` has no range). `subject` names the route: "--reps", "config key 'reps'", a file.
void check_range(std::string_view key, long long value, std::string_view subject);
// The same for a real value, which must also be finite.
void check_range(std::string_view key, double value, std::string_view subject);

// The words the `model` setting takes, from the option, a --config item or a file alike.
inline constexpr std::array<std::string_view, 5> MODEL_CHOICES{"frontier", "local", "rules", "offline",
                                                               "hosted"};

// The words of a text setting that takes only some: its option, a --config item and the files are checked
// against the same row.
struct FieldChoices {
  std::string_view key;
  std::span<const std::string_view> words;
};

inline constexpr std::array FIELD_CHOICES = {
    FieldChoices{"model", MODEL_CHOICES},
};

// Throws ValueError "<subject> must be one of 'frontier', ..., got 'x'" when `key` takes only some words and
// `value` is none of them (nothing for any other key).
void check_choice(std::string_view key, std::string_view value, std::string_view subject);

// A boolean text: "1", "true", "yes", "on" are true and "0", "false", "no", "off" false, in any case and
// with surrounding blanks; anything else is none.
std::optional<bool> parse_bool_text(std::string_view text) noexcept;

// The layer that set the field named `key` (defaults when no file or override text set it).
ConfigLayer layer_of(const Config& cfg, std::string_view key);

// Whether the credential in the field `credential_key` may be sent to the address in the field `address_key`:
// not when the project file set the address and the credential came from any other layer, so that a cloned
// repository's project file cannot redirect the user's own key.
bool credential_may_follow(const Config& cfg, std::string_view address_key, std::string_view credential_key);

// Sets the field named `key` from an override text, converted to the field's kind: booleans by
// parse_bool_text (any other text is refused); integers are base-10 with an optional sign and
// single underscores between digits; reals are decimal or exponent notation or inf/infinity/nan; lists are
// comma-separated (pieces trimmed, empty pieces dropped); texts take the value unchanged. Throws ValueError
// for an unknown key, a text that does not convert, and for allow_regression, which has no text form. Records
// the field as set by an override text.
void set_field_from_text(Config& cfg, std::string_view key, std::string_view text);

// The record as a JSON object, fields in declaration order, absent optional texts as null. Secret fields are
// redacted, not omitted: a set, non-empty secret is rendered as "<redacted>", an unset one as null (absent)
// or "" (empty), so a reader can tell whether a credential is configured without seeing it. The record's
// one rendering, which the tests compare whole configurations through.
nlohmann::ordered_json config_to_json(const Config& cfg);

// The user's home directory: $HOME when set and non-empty, else the password database; none when neither
// names one.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME/quorvane/config.toml (XDG_CONFIG_HOME used unchanged; unset or empty means ~/.config).
// Touches no file. Throws OSError when no home directory can be found and XDG_CONFIG_HOME is unset.
std::filesystem::path global_config_path();

}  // namespace quorvane::engine
