#include "engine/config.hpp"

#include <pwd.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <system_error>

#include "util/env.hpp"
#include "util/errors.hpp"
#include "util/file_read.hpp"
#include "util/fs.hpp"
#include "util/json_text.hpp"
#include "util/numbers.hpp"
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
          auto v = n.as_boolean();
          if (!v) kind_mismatch(file, f.name, f.kind);
          dst = v->get();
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

// Lays the [quorvane] table of one file over `cfg`.
void apply_file(Config& cfg, const fs::path& file, ConfigLayer layer) {
  std::string bytes = util::read_bytes(file);
  toml::table doc;
  try {
    doc = toml::parse(bytes, file.string());
  } catch (const toml::parse_error& e) {
    const auto& pos = e.source().begin;
    throw TomlParseError(file.string() + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.column) +
                         ": invalid TOML: " + parse_reason(e.description()));
  }
  const toml::node* section = doc.get("quorvane");
  if (!section) return;
  const toml::table* tbl = section->as_table();
  if (!tbl) throw ValueError(file.string() + ": 'quorvane' must be a table");
  for (const auto& [key, value] : *tbl) {
    if (const FieldInfo* f = find_field(key.str())) {
      assign_toml(cfg, *f, value, file);
      if (const auto* ints = std::get_if<long long Config::*>(&f->member))
        check_range(f->name, cfg.**ints, file.string() + ": config key '" + std::string(f->name) + "'");
      cfg.set_by[std::string(f->name)] = layer;
    }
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
  if (!f.secret) msg += ", got " + util::json_quote(text);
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

void check_range(std::string_view key, long long value, std::string_view subject) {
  const FieldRange* r = find_range(key);
  if (!r || (value >= r->low && (!r->high || value <= *r->high))) return;
  std::string words;
  if (r->high)
    words = "from " + std::to_string(r->low) + " to " + std::to_string(*r->high);
  else if (r->low == 0)
    words = "0 or more";
  else
    words = "at least " + std::to_string(r->low);
  if (!r->note.empty()) words += " (" + std::string(r->note) + ")";
  throw ValueError(std::string(subject) + " must be " + words + ", got " + std::to_string(value));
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
    apply_file(cfg, project, ConfigLayer::project_file);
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
          std::string low = util::ascii_lower(text);
          dst = low == "1" || low == "true" || low == "yes" || low == "on";
        } else if constexpr (std::is_same_v<T, long long>) {
          auto digits = clean_digits(util::strip(text));
          auto v = digits ? util::parse_int(*digits) : std::nullopt;
          if (!v) bad_text(*f, text);
          check_range(f->name, *v, "config key '" + std::string(f->name) + "'");
          dst = *v;
        } else if constexpr (std::is_same_v<T, double>) {
          auto v = parse_real_text(util::strip(text));
          if (!v) bad_text(*f, text);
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
