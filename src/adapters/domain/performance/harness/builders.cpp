#include "adapters/domain/performance/harness/builders.hpp"

#include "runtime/harness_protocol.hpp"

namespace quorvane::adapters::performance::harness {

namespace {

const std::string I12(12, ' ');
const std::string I14(14, ' ');
const std::string I16(16, ' ');

// The element hash of vector, 2-D and buffer inputs, over the flat index expression `j`.
std::string hashed(const std::string& j) { return "((" + j + " * 2654435761ull) % 1000)"; }

// Element value of a vector, 2-D or buffer input: integers take the hash; floating elements get a fraction
// that is not exactly representable, so a reordered floating reduction shows in the result.
std::string element_value(const std::string& t, const std::string& j) {
  if (is_float_type(t)) return "(" + t + ")((double)" + hashed(j) + " * 0.001 + 0.1)";
  return "(" + t + ")" + hashed(j);
}

// printf conversion and argument cast that print a floating type so that it reads back exactly and always
// looks floating.
struct FloatFormat {
  std::string conv;
  std::string cast;
};

FloatFormat float_format(const std::string& t) {
  if (t == "float") return {"%#.9g", "(double)"};
  if (t == "long double") return {"%#.21Lg", "(long double)"};
  return {"%#.17g", "(double)"};
}

// The printf conversion and cast for one scalar of category `cat`.
FloatFormat scalar_format(const std::string& cat, const std::string& sub) {
  if (cat == "float") return float_format(sub);
  return {"%lld", "(long long)"};
}

std::string limit_text() { return std::to_string(FLOAT_PRINT_LIMIT); }

// The statement printing the container `expr` of elements `elem` whole on one line. Integers print every
// value up to a lower limit: their block digests tell results apart as well, and cost no output.
std::string whole_line(const std::string& expr, const std::string& elem) {
  const std::string limit = is_float_type(elem) ? limit_text() : std::to_string(INT_PRINT_LIMIT);
  return I12 + "quorvane_held::whole(" + expr + ", " + limit + "ULL); quorvane_held::out(\"\\n\");";
}

// The block length of a floating sequence of `cnt` values: 1 (every value) up to the limit, else the length
// that leaves at most the limit's count of block sums.
std::string block_line(const std::string& indent) {
  const std::string lim = limit_text();
  return indent + "const size_t blk = cnt > " + lim + " ? (cnt + " + std::to_string(FLOAT_PRINT_LIMIT - 1) +
         ") / " + lim + " : 1;";
}

// A map with a floating key or value: its count, then every entry sorted by key (NaN last), or block sums of
// keys and values above the limit, so that an ordered and an unordered map with the same entries agree.
std::string float_map(const FieldSpec& key, const FieldSpec& val) {
  FloatFormat kf = scalar_format(key.cat, key.sub);
  FloatFormat vf = scalar_format(val.cat, val.sub);
  std::string out;
  out += I12 + "{ std::vector<decltype(r.begin())> es; es.reserve(r.size());\n";
  out += I14 + "for (auto it = r.begin(); it != r.end(); ++it) es.push_back(it);\n";
  out += I14 + "auto lt = [](auto x, auto y) { return x == x ? (y != y || x < y) : false; };\n";
  out += I14 +
         "std::sort(es.begin(), es.end(), [&](auto p, auto q) { return lt(p->first, q->first) || "
         "(!lt(q->first, p->first) && lt(p->second, q->second)); });\n";
  out += I14 + "const size_t cnt = es.size();\n";
  out += block_line(I14) + "\n";
  out += I14 + "size_t k = 0; long double sk = 0, sv = 0;\n";
  out += I14 + "quorvane_held::out(\"%zu\", cnt);\n";
  out += I14 + "for (auto e : es) {\n";
  out += I16 + "if (blk == 1) { quorvane_held::out(\" " + kf.conv + " " + vf.conv + "\", " + kf.cast +
         "e->first, " + vf.cast + "e->second); continue; }\n";
  out += I16 + "sk += e->first; sv += e->second;\n";
  out +=
      I16 + "if (++k == blk) { quorvane_held::out(\" %#.21Lg %#.21Lg\", sk, sv); sk = 0; sv = 0; k = 0; }\n";
  out += I14 + "}\n";
  out += I14 + "if (k != 0) quorvane_held::out(\" %#.21Lg %#.21Lg\", sk, sv);\n";
  out += I14 + "quorvane_held::out(\"\\n\"); }";
  return out;
}

// An unsigned integer of the bit pattern of the floating value `expr`.
std::string float_bits(const std::string& expr) {
  return "[&] { unsigned long long b = 0; auto v = " + expr +
         "; std::memcpy(&b, &v, sizeof v < sizeof b ? sizeof v : sizeof b); "
         "return (b ^ (b >> 32)) & 0xffffffffULL; }()";
}

}  // namespace

std::string held_decode() {
  const std::string bits = std::to_string(runtime::harness_protocol::HELD_SIZE_BITS);
  return I12 + "const unsigned long long " + HELD_SEED + " = (unsigned long long)N >> " + bits +
         "; N &= (1UL << " + bits + ") - 1; quorvane_held::bound(" + HELD_SEED + ");";
}

std::string builder(const TypeSpec& spec, const std::string& name, const HeldArg& held) {
  const std::string& t = spec.sub;
  const std::string& x = name;
  const std::string v = HELD_SEED;
  const std::string arg = std::to_string(held.index);
  // A family input replaces the plain value; the plain statements stay as they are for plain sizes.
  const std::string family = I12 + "if (" + v + " != 0) " + x + " = ";
  if (spec.cat == "aggregate") {
    std::string vals, fam;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      if (i > 0) vals += ", ";
      if (i > 0) fam += ", ";
      vals += agg_field_expr(spec.fields[i].cat, spec.fields[i].sub, static_cast<int>(i));
      const std::string drawn = "quorvane_held::scalar<" + spec.fields[i].sub + ">(N, " + v + ", " +
                                std::to_string(1000 * (held.index + 1) + static_cast<int>(i)) + ", 0)";
      fam += held.same_type < 2 ? drawn
                                : "quorvane_held::touching<" + spec.fields[i].sub + ">(" + v + ", " +
                                      std::to_string(held.same_type_before) + ", " + std::to_string(i) +
                                      ", " + std::to_string(spec.fields.size()) + ", " + drawn + ")";
    }
    // Initialized in one declaration, so that a struct with const members still builds.
    return I12 + t + " " + x + " = " + v + " == 0 ? " + t + "{ " + vals + " } : " + t + "{ " + fam + " };";
  }
  if (spec.cat == "int" || spec.cat == "float") {
    const std::string plain = spec.cat == "int" ? "(" + t + ")N" : "(" + t + ")((double)(N % 1000) * 0.001)";
    if (held.role == ScalarRole::length) return I12 + t + " " + x + " = " + plain + ";";
    const std::string role = held.role == ScalarRole::beside_container ? "1" : "0";
    return I12 + t + " " + x + " = " + v + " == 0 ? " + plain + " : quorvane_held::scalar<" + t + ">(N, " +
           v + ", " + arg + ", " + role + ");";
  }
  // The length a family input gives a string or container: N, or 0 when it is the one left empty.
  const std::string room = "quorvane_held::room(N, " + v + ", " + std::to_string(held.container) + ", " +
                           std::to_string(held.containers) + ")";
  if (spec.cat == "vector") {
    return I12 + "std::vector<" + t + "> " + x + "; " + x + ".reserve(N);\n" + I12 +
           "for (unsigned long j = 0; j < N; ++j) " + x + ".push_back(" + element_value(t, "j") + ");\n" +
           family + "quorvane_held::seq<" + t + ">(" + room + ", " + v + ", " + arg + ");";
  }
  if (spec.cat == "vector2d") {
    const std::string d = x + "_d";
    return I12 + "unsigned long " + d + " = (unsigned long)std::sqrt((double)N) + 1;\n" + I12 +
           "std::vector<std::vector<" + t + ">> " + x + "(" + d + ", std::vector<" + t + ">(" + d + "));\n" +
           I12 + "for (unsigned long ri = 0; ri < " + d + "; ++ri)\n" + I14 +
           "for (unsigned long ci = 0; ci < " + d + "; ++ci)\n" + I16 + x +
           "[ri][ci] = " + element_value(t, "(ri * " + d + " + ci)") + ";\n" + family +
           "quorvane_held::grid<" + t + ">(" + room + ", " + v + ", " + arg + ");";
  }
  return I12 + "std::string " + x + "; " + x + ".reserve(N);\n" + I12 +
         "for (unsigned long j = 0; j < N; ++j) " + x + ".push_back((char)('a' + (j % 26)));\n" + family +
         "quorvane_held::text(" + room + ", " + v + ", " + arg + ");";
}

std::string ptr_builder(const std::string& elem, const std::string& name, const std::string& length_name,
                        int index) {
  // The buffer keeps the length its length argument says; only its elements come from the family.
  return I12 + "std::vector<" + elem + "> " + name + "_buf((size_t)" + length_name + ");\n" + I12 +
         "for (unsigned long j = 0; j < (unsigned long)" + length_name + "; ++j) " + name +
         "_buf[j] = " + element_value(elem, "j") + ";\n" + I12 + "if (" + HELD_SEED + " != 0) " + name +
         "_buf = quorvane_held::seq<" + elem + ">((unsigned long)" + length_name + ", " + HELD_SEED + ", " +
         std::to_string(index) + ");";
}

std::string shape_object(const TypeSpec& spec, const std::string& name) {
  std::string out;
  if (spec.cat != "aggregate") out = I12 + "quorvane_held::respace(" + name + ", quorvane_shape);\n";
  return out + I12 + "std::unique_ptr<decltype(" + name + ")> " + name + "_heap; auto& " + name +
         "_ref = quorvane_held::placed(" + name + ", " + name + "_heap, quorvane_shape);";
}

std::string shape_buffer(const std::string& elem, const std::string& name) {
  return I12 + "std::vector<" + elem + "> " + name + "_room; " + elem + "* " + name +
         "_at = quorvane_held::shifted(" + name + "_buf, " + name + "_room, quorvane_shape);";
}

std::string shaped_condition() {
  return "N <= " + std::to_string(runtime::harness_protocol::SHAPES_MAX_SIZE) + "UL";
}

std::string rounded_condition(bool floating) {
  if (!floating) return "false";
  return "N <= " + std::to_string(runtime::harness_protocol::ROUNDING_MAX_SIZE) + "UL";
}

std::string agg_field_expr(const std::string& cat, const std::string& sub, int idx) {
  const std::string i = std::to_string(idx);
  if (cat == "float") return "(" + sub + ")((double)((N + " + i + ") % 1000) * 0.001)";
  if (sub.find("unsigned") != std::string::npos || sub.find("size_t") != std::string::npos ||
      sub == "uint64_t" || sub == "std::uint64_t")
    return "(" + sub + ")N";
  return "(" + sub + ")((long)(N % 128) + " + i + ")";
}

std::string serialize(const TypeSpec& spec) {
  if (spec.cat == "void") return I12 + "(void)r;";
  if (spec.cat == "int") return I12 + "quorvane_held::out(\"%lld\\n\", (long long)r);";
  if (spec.cat == "float") {
    FloatFormat f = float_format(spec.sub);
    return I12 + "quorvane_held::out(\"" + f.conv + "\\n\", " + f.cast + "r);";
  }
  if (spec.cat == "aggregate") {
    std::string out;
    for (std::size_t i = 0; i < spec.fields.size(); ++i) {
      const FieldSpec& f = spec.fields[i];
      FloatFormat ff = scalar_format(f.cat, f.sub);
      if (i > 0) out += "\n";
      out += I12 + "quorvane_held::out(\"" + ff.conv + "\\n\", " + ff.cast + "r." + f.name + ");";
    }
    return out;
  }
  if (spec.cat == "map") {
    if (spec.fields.size() == 2 && (spec.fields[0].cat == "float" || spec.fields[1].cat == "float"))
      return float_map(spec.fields[0], spec.fields[1]);
    return I12 + "{ unsigned long long acc = 0; size_t cnt = 0;\n" + I14 +
           "for (auto& kv : r) { unsigned long long h = 1469598103934665603ULL;\n" + I16 +
           "h = (h ^ (unsigned long long)(long long)kv.first) * 1099511628211ULL;\n" + I16 +
           "h = (h ^ (unsigned long long)(long long)kv.second) * 1099511628211ULL;\n" + I16 +
           "acc += h; ++cnt; }\n" + I14 + "quorvane_held::out(\"%zu %llu\\n\", cnt, acc); }";
  }
  // Containers print whole: their length at every level and their values, or block figures past the limit.
  if (spec.cat == "vector" || spec.cat == "vector2d") return whole_line("r", spec.sub);
  return I12 + "{ unsigned long long h = 1469598103934665603ULL;\n" + I14 +
         "for (auto x : r) { h ^= (unsigned long long)((unsigned char)x); h *= 1099511628211ULL; }\n" + I14 +
         "quorvane_held::out(\"%zu %llu\\n\", (size_t)r.size(), h); }";
}

std::string observe(const std::vector<Observed>& args) {
  std::vector<std::string> sums;
  for (const Observed& a : args) {
    if (a.spec.cat == "aggregate") {
      for (const FieldSpec& f : a.spec.fields)
        sums.push_back("quorvane_held::seen(" + a.name + "." + f.name + ")");
    } else {
      sums.push_back("quorvane_held::seen(" + a.name + ")");
    }
  }
  if (sums.empty()) return {};
  std::string format = std::string(runtime::harness_protocol::ARGUMENTS_PREFIX);
  std::string list;
  for (const auto& e : sums) {
    format += " %llx";
    list += ", (unsigned long long)" + e;
  }
  return I12 + "quorvane_held::out(\"" + format + "\\n\"" + list + ");";
}

std::string print_written(const std::vector<Observed>& args) {
  std::string out;
  for (const Observed& a : args) {
    // The result's printer, over the argument under the result's name.
    out += I12 + "quorvane_held::out(\"" + std::string(runtime::harness_protocol::PARAMETER_PREFIX) + " " +
           std::to_string(a.position) + "\\n\");\n" + I12 + "{ const auto& r = " + a.name + ";\n" +
           serialize(a.spec) + "\n" + I12 + "}\n";
  }
  return out;
}

bool prints_floating(const TypeSpec& spec) {
  if (spec.cat == "float") return true;
  if (spec.cat == "vector" || spec.cat == "vector2d" || spec.cat == "ptrbuf") return is_float_type(spec.sub);
  for (const FieldSpec& f : spec.fields)
    if (f.cat == "float") return true;
  return false;
}

std::string bench_digest(const TypeSpec& ret, const std::vector<Observed>& written) {
  bool floating = prints_floating(ret);
  for (const Observed& w : written) floating = floating || prints_floating(w.spec);
  std::string held = I12 + "quorvane_held::holds(r);";
  for (const Observed& w : written) held += " quorvane_held::holds(" + w.name + ");";
  return serialize(ret) + "\n" + print_written(written) + held + "\n" + I12 + "quorvane_held::result_line(" +
         (floating ? "1" : "0") + ");";
}

std::string allocation_counter() {
  const std::string to_new = "{ return quorvane_held::counted_new(n); }\n";
  const std::string to_delete = " noexcept { quorvane_held::counted_delete(p); }\n";
  return "#ifndef QUORVANE_UNCOUNTED\n"
         "void* operator new(std::size_t n) " +
         to_new + "void* operator new[](std::size_t n) " + to_new + "void operator delete(void* p)" +
         to_delete + "void operator delete[](void* p)" + to_delete +
         "void operator delete(void* p, std::size_t)" + to_delete +
         "void operator delete[](void* p, std::size_t)" + to_delete +
         "__attribute__((unused)) static const bool quorvane_counted = (quorvane_held::counts().counted = "
         "true);\n"
         "#endif\n";
}

std::string alias_decision() {
  return I12 + "const bool quorvane_alias = quorvane_held::alias_input(" + HELD_SEED + ");";
}

std::string consume(const TypeSpec& spec) {
  if (spec.cat == "void") return "(unsigned long long)r";
  if (spec.cat == "int") return "(unsigned long long)r";
  if (spec.cat == "float") return float_bits("r");
  if (spec.cat == "aggregate") {
    const FieldSpec& f = spec.fields.front();
    if (f.cat == "float") return float_bits("r." + f.name);
    return "(unsigned long long)r." + f.name;
  }
  return "(unsigned long long)r.size()";
}

}  // namespace quorvane::adapters::performance::harness
