#include "engine/config.hpp"

#include <pwd.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/json_text.hpp"
#include "util/numbers.hpp"
#include "util/quote.hpp"
#include "util/strings.hpp"

namespace quorvane::engine {

namespace fs = std::filesystem;

namespace {

const char* kind_word(FieldKind k) {
  switch (k) {
    case FieldKind::Int:
      return "an integer";
    case FieldKind::Real:
      return "a number";
    case FieldKind::Bool:
      return "a boolean";
    case FieldKind::Str:
    case FieldKind::OptStr:
      return "a string";
    case FieldKind::StrList:
      return "an array of strings";
    case FieldKind::RealMap:
      return "a table of numbers";
  }
  return "a value";
}

// Names the key and the file, never the value: the value may be a credential.
[[noreturn]] void kind_mismatch(const fs::path& file, std::string_view key, FieldKind kind) {
  throw ValueError(file.string() + ": config key '" + std::string(key) + "' expects " + kind_word(kind));
}

std::optional<double> toml_number(const toml::node& n) {
  if (auto v = n.as_floating_point()) return v->get();
  if (auto v = n.as_integer()) return static_cast<double>(v->get());
  return std::nullopt;
}

// A boolean, or one of the words and 0/1 that --config takes for one: a quoted "yes" must not mean false.
bool toml_bool(const toml::node& n, const fs::path& file, const FieldInfo& f) {
  if (auto v = n.as_boolean()) return v->get();
  std::optional<bool> b;
  std::string shown;
  if (auto v = n.as_integer()) {
    b = parse_bool_text(std::to_string(v->get()));
    shown = std::to_string(v->get());
  } else if (auto t = n.as_string()) {
    b = parse_bool_text(t->get());
    shown = util::quoted(t->get());
  }
  if (b) return *b;
  if (shown.empty()) kind_mismatch(file, f.name, f.kind);
  throw ValueError(file.string() + ": config key '" + std::string(f.name) + "' expects a boolean, got " +
                   shown);
}

// Checks a value just assigned from `subject` against its range row or its words.
void check_assigned(const Config& cfg, const FieldInfo& f, const std::string& subject) {
  if (const auto* texts = std::get_if<std::string Config::*>(&f.member)) {
    check_choice(f.name, cfg.**texts, subject);
  } else if (const auto* ints = std::get_if<long long Config::*>(&f.member)) {
    check_range(f.name, cfg.**ints, subject);
  } else if (const auto* reals = std::get_if<double Config::*>(&f.member)) {
    check_range(f.name, cfg.**reals, subject);
  } else if (const auto* maps = std::get_if<std::map<std::string, double> Config::*>(&f.member)) {
    for (const auto& [objective, fraction] : cfg.**maps)
      check_range(f.name, fraction, subject + " entry " + util::quoted(objective));
  }
}

// Assigns one TOML value to its field, refusing a value of another kind. An integer is taken for a real.
void assign_toml(Config& cfg, const FieldInfo& f, const toml::node& n, const fs::path& file) {
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        T& dst = cfg.*member;
        if constexpr (std::is_same_v<T, long long>) {
          auto v = n.as_integer();
          if (!v) kind_mismatch(file, f.name, f.kind);
          dst = v->get();
        } else if constexpr (std::is_same_v<T, double>) {
          auto v = toml_number(n);
          if (!v) kind_mismatch(file, f.name, f.kind);
          dst = *v;
        } else if constexpr (std::is_same_v<T, bool>) {
          dst = toml_bool(n, file, f);
        } else if constexpr (std::is_same_v<T, std::string> ||
                             std::is_same_v<T, std::optional<std::string>>) {
          auto v = n.as_string();
          if (!v) kind_mismatch(file, f.name, f.kind);
          dst = v->get();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          auto arr = n.as_array();
          if (!arr) kind_mismatch(file, f.name, f.kind);
          std::vector<std::string> out;
          for (const auto& el : *arr) {
            auto s = el.as_string();
            if (!s) kind_mismatch(file, f.name, f.kind);
            out.push_back(s->get());
          }
          dst = std::move(out);
        } else {
          auto tbl = n.as_table();
          if (!tbl) kind_mismatch(file, f.name, f.kind);
          std::map<std::string, double> out;
          for (const auto& [k, v] : *tbl) {
            auto num = toml_number(v);
            if (!num) kind_mismatch(file, f.name, f.kind);
            out[std::string(k.str())] = *num;
          }
          dst = std::move(out);
        }
      },
      f.member);
}

// The reader's reason without the text it quotes from the file ("saw 'tru'", "escape sequence '\\q'"): the
// offending value may be a credential. The line and column still point at it.
std::string parse_reason(std::string_view d) {
  for (std::string_view cut : {std::string_view(", saw "), std::string_view(" '")}) {
    if (auto at = d.find(cut); at != std::string_view::npos) d = d.substr(0, at);
  }
  return std::string(d);
}

// As deep as the reader lets values nest: a key deeper than this would nest its tables deeper still.
constexpr int MAX_KEY_DEPTH = 256;

// The first place where the tables that keys open would nest deeper than MAX_KEY_DEPTH, counting each part
// of a dotted key or table header and each inline table or array around it; none when there is none. The
// reader recurses once per level, so a key of 50,000 parts would exhaust the stack before it says anything.
std::optional<std::pair<std::size_t, std::size_t>> too_deep(std::string_view t) {
  struct Frame {
    bool keyed;     // an inline table (keys inside) rather than an array or the top level
    int parts = 0;  // parts of the key (or header) being read in this frame
  };
  std::vector<Frame> frames{{true}};
  int outer = 0;       // levels of the frames below the innermost, its own header parts included
  int header = 0;      // parts of the last table header
  bool in_key = true;  // reading a key (or header) rather than a value
  bool in_header = false;
  std::size_t line = 1, column = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
      if (frames.size() == 1) {
        in_key = true;
        frames.back().parts = 0;
      }
      continue;
    }
    if (c == '#') {  // a comment runs to the end of the line
      while (i + 1 < t.size() && t[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {  // a string, single- or multi-line; basic ones with escapes
      const bool multi = t.substr(i, 3) == std::string(3, c);
      const std::size_t open = multi ? 3 : 1;
      std::size_t j = i + open;
      for (; j < t.size(); ++j) {
        if (t[j] == '\n') ++line;
        if (c == '"' && t[j] == '\\') {
          ++j;
          continue;
        }
        if (t[j] == c && (!multi || t.substr(j, 3) == std::string(3, c))) break;
        if (!multi && t[j] == '\n') break;
      }
      i = std::min(t.size(), j + open) - 1;
      continue;
    }
    Frame& f = frames.back();
    switch (c) {
      case '.':
        if (!in_key) break;
        if (in_header)
          ++header;
        else
          ++f.parts;
        if (outer + header + f.parts + 1 > MAX_KEY_DEPTH) return std::pair{line, column};
        break;
      case '=':
        in_key = false;
        break;
      case '[':
        if (frames.size() == 1 && in_key) {  // a table header: its parts count under every key that follows
          in_header = true;
          header = 0;
          break;
        }
        outer += f.parts + 1;
        frames.push_back({false});
        if (outer + header + 1 > MAX_KEY_DEPTH) return std::pair{line, column};
        break;
      case '{':
        outer += f.parts + 1;
        frames.push_back({true});
        in_key = true;
        if (outer + header + 1 > MAX_KEY_DEPTH) return std::pair{line, column};
        break;
      case ']':
        if (in_header) {
          in_header = false;
          break;
        }
        [[fallthrough]];
      case '}':
        if (frames.size() > 1) {
          frames.pop_back();
          outer -= frames.back().parts + 1;
        }
        in_key = false;
        break;
      case ',':
        if (frames.back().keyed && frames.size() > 1) {
          in_key = true;
          frames.back().parts = 0;
        }
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

// Parses TOML text, refusing keys nested too deep before the reader sees them.
toml::table parse_toml_text(const std::string& bytes, const std::string& name) {
  if (auto at = too_deep(bytes))
    throw TomlParseError(name + ":" + std::to_string(at->first) + ":" + std::to_string(at->second) +
                         ": invalid TOML: keys nested more than " + std::to_string(MAX_KEY_DEPTH) + " deep");
  try {
    return toml::parse(bytes, name);
  } catch (const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    throw TomlParseError(name + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column) +
                         ": invalid TOML: " + parse_reason(e.description()));
  }
}

// Lays the [quorvane] table of one file over `cfg`. A key that names no field is refused, as on the command
// line: a misspelt safety setting must not pass as the default.
void apply_file(Config& cfg, const fs::path& file, ConfigLayer layer) {
  std::string bytes = util::read_bytes(file);
  toml::table doc = parse_toml_text(bytes, file.string());
  const toml::node* section = doc.get("quorvane");
  if (!section) return;
  const toml::table* tbl = section->as_table();
  if (!tbl) throw ValueError(file.string() + ": 'quorvane' must be a table");
  for (const auto& [key, value] : *tbl) {
    const FieldInfo* f = find_field(key.str());
    if (!f) throw ValueError(file.string() + ": unknown config key " + util::quoted(key.str()));
    assign_toml(cfg, *f, value, file);
    check_assigned(cfg, *f, file.string() + ": config key '" + std::string(f->name) + "'");
    cfg.set_by[std::string(f->name)] = layer;
  }
}

// What the machine-wide layer left of isolation, which the project file may tighten but not loosen: a
// cloned repository must not switch it off for everyone who runs the program there.
struct IsolationFloor {
  bool sandbox;
  long long sandbox_mem_mb;
};

void keep_isolation(Config& cfg, const IsolationFloor& floor, const fs::path& file) {
  const std::string whence = "quorvane: warning: the project file " + file.string() + " sets ";
  std::string machine = "the machine-wide file";
  try {
    machine += " " + global_config_path().string();
  } catch (const OSError&) {
  }
  if (floor.sandbox && !cfg.sandbox) {
    cfg.sandbox = true;
    cfg.set_by.erase("sandbox");
    cfg.load_warnings.push_back(whence +
                                "sandbox = false, which a project file may not: isolation stays on; " +
                                "to turn it off, give --no-sandbox or set it in " + machine);
  }
  if (cfg.sandbox_mem_mb > floor.sandbox_mem_mb) {
    cfg.load_warnings.push_back(whence + "sandbox_mem_mb = " + std::to_string(cfg.sandbox_mem_mb) +
                                ", above the cap of " + std::to_string(floor.sandbox_mem_mb) +
                                " MB, which a project file may not raise: the cap stays; to raise it, give "
                                "--sandbox-mem or set it in " +
                                machine);
    cfg.sandbox_mem_mb = floor.sandbox_mem_mb;
    cfg.set_by.erase("sandbox_mem_mb");
  }
}

// Base-10 digits with an optional sign and single underscores between digits; the underscores removed.
std::optional<std::string> clean_digits(std::string_view t) {
  std::string out;
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) out += t[i++];
  bool prev_digit = false;
  std::size_t digits = 0;
  for (; i < t.size(); ++i) {
    char c = t[i];
    if (c >= '0' && c <= '9') {
      out += c;
      prev_digit = true;
      ++digits;
    } else if (c == '_' && prev_digit && i + 1 < t.size() && t[i + 1] >= '0' && t[i + 1] <= '9') {
      prev_digit = false;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0) return std::nullopt;
  return out;
}

std::optional<double> parse_real_text(std::string_view t) {
  // Underscores between digits are allowed, as in integers; then the plain decimal/exponent/inf/nan forms.
  std::string cleaned;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c == '_') {
      bool ok = i > 0 && i + 1 < t.size() && std::isdigit(static_cast<unsigned char>(t[i - 1])) &&
                std::isdigit(static_cast<unsigned char>(t[i + 1]));
      if (!ok) return std::nullopt;
      continue;
    }
    cleaned += c;
  }
  std::string_view s = cleaned;
  std::size_t body = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  // from_chars would take "0x1p3" as 0 and stop; only decimal forms and the inf/nan words are numbers here.
  if (s.size() > body + 1 && s[body] == '0' && (s[body + 1] == 'x' || s[body + 1] == 'X'))
    return std::nullopt;
  if (body == 1 && s.size() > 1 && (s[1] == '+' || s[1] == '-')) return std::nullopt;
  return util::parse_double(s);
}

[[noreturn]] void bad_text(const FieldInfo& f, std::string_view text) {
  std::string msg = "config key '" + std::string(f.name) + "' expects " + kind_word(f.kind);
  if (!f.secret) msg += ", got " + util::quoted(text);
  throw ValueError(msg);
}

}  // namespace

const FieldInfo* find_field(std::string_view name) noexcept {
  for (const auto& f : CONFIG_FIELDS)
    if (f.name == name) return &f;
  return nullptr;
}

const FieldRange* find_range(std::string_view key) noexcept {
  for (const auto& r : FIELD_RANGES)
    if (r.key == key) return &r;
  return nullptr;
}

namespace {

// An end of a range or a value, as the user would write it: integral values without a fraction.
std::string number_words(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15)
    return std::to_string(static_cast<long long>(v));
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  return util::format_c("%.6g", v);
}

[[noreturn]] void out_of_range(const FieldRange& r, std::string_view subject, const std::string& got) {
  throw ValueError(std::string(subject) + " must be " + range_words(r) + ", got " + got);
}

}  // namespace

std::string range_words(const FieldRange& r) {
  std::string words;
  if (r.high)
    words = "from " + number_words(r.low) + " to " + number_words(*r.high);
  else if (r.low == 0)
    words = "0 or more";
  else
    words = "at least " + number_words(r.low);
  if (!r.note.empty()) words += " (" + std::string(r.note) + ")";
  return words;
}

void check_range(std::string_view key, long long value, std::string_view subject) {
  const FieldRange* r = find_range(key);
  const auto v = static_cast<double>(value);
  if (!r || (v >= r->low && (!r->high || v <= *r->high))) return;
  out_of_range(*r, subject, std::to_string(value));
}

void check_range(std::string_view key, double value, std::string_view subject) {
  const FieldRange* r = find_range(key);
  if (!r || (std::isfinite(value) && value >= r->low && (!r->high || value <= *r->high))) return;
  out_of_range(*r, subject, number_words(value));
}

void check_choice(std::string_view key, std::string_view value, std::string_view subject) {
  const auto row = std::find_if(FIELD_CHOICES.begin(), FIELD_CHOICES.end(),
                                [&](const FieldChoices& c) { return c.key == key; });
  if (row == FIELD_CHOICES.end() ||
      std::find(row->words.begin(), row->words.end(), value) != row->words.end())
    return;
  std::string words;
  for (std::string_view m : row->words) words += (words.empty() ? "'" : ", '") + std::string(m) + "'";
  throw ValueError(std::string(subject) + " must be one of " + words + ", got " + util::quoted(value));
}

std::optional<bool> parse_bool_text(std::string_view text) noexcept {
  const std::string low = util::ascii_lower(util::strip(text));
  if (low == "1" || low == "true" || low == "yes" || low == "on") return true;
  if (low == "0" || low == "false" || low == "no" || low == "off") return false;
  return std::nullopt;
}

Config Config::load(const std::optional<fs::path>& path) {
  Config cfg;
  std::optional<fs::path> global;
  try {
    global = global_config_path();
  } catch (const OSError&) {
    // No home and no XDG_CONFIG_HOME: there is no machine-wide file to read.
  }
  if (global && util::exists(*global, util::FollowLinks::yes))
    apply_file(cfg, *global, ConfigLayer::machine_file);
  bool named = path && !path->empty();
  fs::path project = named ? *path : fs::path(".quorvane.toml");
  if (util::exists(project, util::FollowLinks::yes)) {
    const IsolationFloor floor{cfg.sandbox, cfg.sandbox_mem_mb};
    apply_file(cfg, project, ConfigLayer::project_file);
    keep_isolation(cfg, floor, project);
  } else if (named) {
    // A file the user named and misspelt must not silently mean "defaults".
    throw ValueError("config file not found: " + project.string());
  }
  return cfg;
}

void set_field_from_text(Config& cfg, std::string_view key, std::string_view text) {
  const FieldInfo* f = find_field(key);
  if (!f) throw ValueError("unknown config key " + util::json_quote(key));
  std::visit(
      [&](auto member) {
        using T = std::remove_reference_t<decltype(cfg.*member)>;
        T& dst = cfg.*member;
        if constexpr (std::is_same_v<T, bool>) {
          auto v = parse_bool_text(text);
          if (!v) bad_text(*f, text);
          dst = *v;
        } else if constexpr (std::is_same_v<T, long long>) {
          auto digits = clean_digits(util::strip(text));
          auto v = digits ? util::parse_int(*digits) : std::nullopt;
          if (!v) bad_text(*f, text);
          check_range(f->name, *v, "config key '" + std::string(f->name) + "'");
          dst = *v;
        } else if constexpr (std::is_same_v<T, double>) {
          auto v = parse_real_text(util::strip(text));
          if (!v) bad_text(*f, text);
          check_range(f->name, *v, "config key '" + std::string(f->name) + "'");
          dst = *v;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          std::vector<std::string> out;
          for (const auto& piece : util::split(text, ',')) {
            std::string_view p = util::strip(piece);
            if (!p.empty()) out.emplace_back(p);
          }
          dst = std::move(out);
        } else if constexpr (std::is_same_v<T, std::string> ||
                             std::is_same_v<T, std::optional<std::string>>) {
          check_choice(f->name, text, "config key '" + std::string(f->name) + "'");
          dst = std::string(text);
        } else {
          (void)dst;
          throw ValueError("config key '" + std::string(f->name) +
                           "' cannot be set from text; set it in a configuration file");
        }
      },
      f->member);
  cfg.set_by[std::string(f->name)] = ConfigLayer::override_text;
}

ConfigLayer layer_of(const Config& cfg, std::string_view key) {
  auto it = cfg.set_by.find(key);
  return it == cfg.set_by.end() ? ConfigLayer::defaults : it->second;
}

bool credential_may_follow(const Config& cfg, std::string_view address_key, std::string_view credential_key) {
  return layer_of(cfg, address_key) != ConfigLayer::project_file ||
         layer_of(cfg, credential_key) == ConfigLayer::project_file;
}

util::Json config_to_json(const Config& cfg) {
  util::Json out = util::Json::object();
  for (const auto& f : CONFIG_FIELDS) {
    util::Json value;
    std::visit(
        [&](auto member) {
          const auto& v = cfg.*member;
          using T = std::remove_cv_t<std::remove_reference_t<decltype(v)>>;
          if constexpr (std::is_same_v<T, std::optional<std::string>>) {
            value = v ? util::Json(*v) : util::Json(nullptr);
          } else {
            value = v;
          }
        },
        f.member);
    if (f.secret && value.is_string() && !value.get_ref<const std::string&>().empty()) value = "<redacted>";
    out[std::string(f.name)] = std::move(value);
  }
  return out;
}

std::optional<fs::path> home_dir() {
  if (auto h = util::env_get("HOME"); h && !h->empty()) return fs::path(*h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  struct passwd pw {};
  struct passwd* result = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
      *result->pw_dir)
    return fs::path(result->pw_dir);
  return std::nullopt;
}

fs::path global_config_path() {
  fs::path base;
  if (auto x = util::env_get("XDG_CONFIG_HOME"); x && !x->empty()) {
    base = *x;
  } else {
    auto home = home_dir();
    if (!home) throw OSError("cannot determine the home directory for the machine-wide config");
    base = *home / ".config";
  }
  return base / "quorvane" / "config.toml";
}

}  // namespace quorvane::engine
