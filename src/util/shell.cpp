/*
 * Turns a command line into its words, and a word back into shell text. The splitter walks the
 * line once, gathering characters in one buffer until an unquoted blank or the end of the line
 * closes the word. The quoter writes text that the splitter reads back as the same single word.
 */
#include "util/shell.hpp"

#include "util/errors.hpp"

namespace quorvane::util {

namespace {
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool is_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '@' ||
         c == '%' || c == '+' || c == '=' || c == ':' || c == ',' || c == '.' || c == '/' || c == '-';
}
}  // namespace

std::vector<std::string> shell_split(std::string_view line) {
  std::vector<std::string> words;
  std::string cur;
  bool in_word = false;  // an empty quoted piece ("" or '') still makes a word
  std::size_t i = 0;
  const std::size_t n = line.size();
  while (i < n) {
    char c = line[i];
    if (is_blank(c)) {
      if (in_word) words.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so the buffer is cleared before the next
      // word starts.
      cur.clear();
      in_word = false;
      ++i;
    } else if (c == '\\') {
      if (i + 1 >= n) throw ValueError("no escaped character");
      cur += line[i + 1];
      in_word = true;
      i += 2;
    } else if (c == '\'') {
      std::size_t end = line.find('\'', i + 1);
      if (end == std::string_view::npos) throw ValueError("no closing quotation");
      cur.append(line.substr(i + 1, end - i - 1));
      in_word = true;
      i = end + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        char d = line[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        // Before any other character the backslash is kept, so "\n" in double quotes gives two
        // characters.
        if (d == '\\' && i + 1 < n && (line[i + 1] == '"' || line[i + 1] == '\\')) {
          cur += line[i + 1];
          i += 2;
          continue;
        }
        cur += d;
        ++i;
      }
      if (!closed) throw ValueError("no closing quotation");
      in_word = true;
    } else {
      cur += c;
      in_word = true;
      ++i;
    }
  }
  if (in_word) words.push_back(std::move(cur));
  return words;
}

std::string shell_quote(std::string_view word) {
  if (word.empty()) return "''";
  bool safe = true;
  for (char c : word) safe = safe && is_safe(c);
  if (safe) return std::string(word);
  std::string out = "'";
  for (char c : word) {
    // Nothing can be escaped inside single quotes, so the quoting closes, adds the quote in double
    // quotes and reopens: it's becomes 'it'"'"'s'.
    if (c == '\'')
      out += "'\"'\"'";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace quorvane::util
