/*
 * Pins the exact text that the JSON writers produce and the input that parse_json accepts or
 * refuses. One group of tests covers layout, string escapes and floats, the other covers parse
 * failures, truthiness and the nesting limit. The writers replace what JSON cannot carry, while
 * the parser throws on malformed text.
 */
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "util/errors.hpp"

using namespace quorvane;
using namespace quorvane::util;

// Keys come out in the order of insertion, b before a, not sorted.
TEST(JsonText, LineLayout) {
  Json j = Json::object();
  j["b"] = 1;
  j["a"] = Json::array({1, "x", nullptr, true});
  j["c"] = Json::object();
  EXPECT_EQ(json_line(j), R"({"b": 1, "a": [1, "x", null, true], "c": {}})");
}

TEST(JsonText, Indent2Layout) {
  Json j = Json::object();
  j["model"] = "m";
  j["host"] = "h";
  EXPECT_EQ(json_indent2(j), "{\n  \"model\": \"m\",\n  \"host\": \"h\"\n}");
  Json nested = {{"k", Json::array({1, 2})}};
  EXPECT_EQ(json_indent2(nested), "{\n  \"k\": [\n    1,\n    2\n  ]\n}");
}

TEST(JsonText, AsciiEscapes) {
  EXPECT_EQ(json_quote("q\"b\\n\n\r\t\b\f"), R"("q\"b\\n\n\r\t\b\f")");
  EXPECT_EQ(json_quote("\x01\x7f"), R"("\u0001\u007f")");
  EXPECT_EQ(json_quote("caf\xC3\xA9"), R"("caf\u00e9")");
  // U+1F600 lies beyond 16 bits and needs a surrogate pair: less 0x10000 it is 0xF600, whose top
  // ten bits give d83d and low ten bits de00.
  EXPECT_EQ(json_quote("\xF0\x9F\x98\x80"), R"("\ud83d\ude00")");
  // A byte that is not UTF-8 becomes the replacement character here; parse_json below throws on
  // the same byte.
  EXPECT_EQ(json_quote("\xFF"), R"("\ufffd")");
}

// Whole numbers keep a ".0" so that they read back as floats. Where there is an exponent, as in
// 1e+16, it already marks a float and no ".0" is added.
TEST(JsonText, FloatsShortestWithPointZero) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},        {0.1, "0.1"},    {-2.5, "-2.5"},     {100.0, "100.0"},
      {1e16, "1e+16"},     {1e-5, "1e-05"}, {0.0001, "0.0001"}, {123456789.125, "123456789.125"},
      {1.5e-7, "1.5e-07"}, {0.0, "0.0"},    {1e22, "1e+22"},    {12.345, "12.345"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_float(c.v), c.text) << c.v;
  // JSON has no form for NaN or infinity.
  EXPECT_EQ(json_float(std::nan("")), "null");
  EXPECT_EQ(json_float(std::numeric_limits<double>::infinity()), "null");
  EXPECT_EQ(json_line(Json{{"x", 2.0}}), R"({"x": 2.0})");
}

TEST(JsonText, ParseErrorsAreValueErrors) {
  EXPECT_THROW(parse_json("{"), JsonParseError);
  EXPECT_THROW(parse_json("\"\xFF\""), ValueError);
  EXPECT_EQ(parse_json(R"({"a": [1]})")["a"][0], 1);
}

TEST(JsonText, Truthiness) {
  EXPECT_FALSE(json_truthy(Json()));
  EXPECT_FALSE(json_truthy(Json(0)));
  EXPECT_FALSE(json_truthy(Json("")));
  EXPECT_FALSE(json_truthy(Json::array()));
  EXPECT_TRUE(json_truthy(Json(2)));
  EXPECT_TRUE(json_truthy(Json("x")));
  EXPECT_TRUE(json_truthy(Json(true)));
}

TEST(JsonText, NestingIsBoundedBeforeTheParserRecurses) {
  auto nested = [](std::size_t depth, char open, char close) {
    return std::string(depth, open) + std::string(depth, close);
  };
  // Exactly the limit is still accepted; size 1 is the outermost array holding the next one.
  EXPECT_EQ(parse_json(nested(JSON_MAX_DEPTH, '[', ']')).size(), 1u);
  struct Case {
    const char* what;
    std::string text;
  } refused[] = {
      {"one level too deep", nested(JSON_MAX_DEPTH + 1, '[', ']')},
      {"100,000 arrays (a stack overflow before)", nested(100000, '[', ']')},
      {"unterminated", std::string(100000, '[')},
      {"objects",
       [] {
         std::string s;
         for (int i = 0; i < 100000; ++i) s += "{\"a\":";
         return s + "1" + std::string(100000, '}');
       }()},
  };
  for (const auto& c : refused) EXPECT_THROW(parse_json(c.text), JsonParseError) << c.what;
  // Brackets inside strings are text, not nesting; escaped quotes do not end a string.
  std::string in_string = "[\"" + std::string(2000, '[') + "\\\"" + std::string(2000, '{') + "\"]";
  // 2000 "[" + one quote + 2000 "{" make 4001; the backslash goes when the string is decoded.
  EXPECT_EQ(parse_json(in_string)[0].get<std::string>().size(), 4001u);
}
