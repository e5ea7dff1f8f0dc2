/*
 * Checks and repairs UTF-8, reads files, and trims, splits, parses and formats text. One strict
 * sequence check underlies validation, repair and the white-space functions: it gives a length, or
 * 0 for ill-formed bytes, and decoding runs only after a nonzero length. A text file passes
 * through raw bytes, validation and newline conversion, in that order. The number parsers trim
 * with the same white-space rule, then demand that the whole rest is used. Trimming returns views
 * into the caller's buffer, which must outlive them.
 */
#include "util/text.hpp"

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "util/errors.hpp"

namespace quorvane::util {

namespace {

// Length of the well-formed sequence at s[i], or 0 when it is ill-formed.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) noexcept {
  // Plain char may be signed; without the cast a byte such as 0xC2 could be negative and pass for
  // ASCII.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t n = s.size();
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (c >= 0xC2 && c <= 0xDF) {
    if (i + 1 < n && (b(i + 1) & 0xC0) == 0x80) return 2;
    return 0;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (i + 2 >= n) return 0;
    unsigned char c1 = b(i + 1);
    // After E0 the second byte starts at A0: E0 9F BF would be U+07FF, which fits in two bytes.
    if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
    if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;  // surrogates
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (i + 3 >= n) return 0;
    unsigned char c1 = b(i + 1);
    // F0 90 begins at U+10000 and F4 8F ends at U+10FFFF, so these two lead bytes narrow the
    // second byte's range.
    if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
    if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    return 4;
  }
  return 0;
}

// Decodes the code point of a well-formed sequence of length len at s[i].
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) noexcept {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  switch (len) {
    case 1: return b(i);
    // For C2 A0 this is (0x02 << 6) | 0x20 = 0xA0, the no-break space.
    case 2: return ((b(i) & 0x1F) << 6) | (b(i + 1) & 0x3F);
    case 3: return ((b(i) & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F);
    default:
      return ((b(i) & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F);
  }
}

bool is_space_cp(char32_t c) noexcept {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x1C: case 0x1D: case 0x1E: case 0x1F:
    case 0x20: case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Length of a white-space sequence starting at i, 0 when none.
std::size_t space_len_at(std::string_view s, std::size_t i) noexcept {
  std::size_t len = utf8_seq_len(s, i);
  if (len == 0) return 0;
  return is_space_cp(decode_at(s, i, len)) ? len : 0;
}

// Length of a white-space sequence ending just before j, 0 when none.
std::size_t space_len_before(std::string_view s, std::size_t j) noexcept {
  for (std::size_t len = 1; len <= 4 && len <= j; ++len) {
    std::size_t i = j - len;
    // For E3 80 80 lengths 1 and 2 start on a continuation byte and give 0; length 3 matches and
    // decodes to U+3000, a space. Comparing with len also rejects a sequence that would run past
    // j.
    if (utf8_seq_len(s, i) == len) return is_space_cp(decode_at(s, i, len)) ? len : 0;
  }
  return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_seq_len(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

void require_utf8(std::string_view s, std::string_view what) {
  if (!is_valid_utf8(s)) throw ValueError(std::string(what) + ": not valid UTF-8");
}

std::string replace_invalid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = utf8_seq_len(s, i);
    // One U+FFFD stands for one bad byte, and checking restarts at the next: E2 82 at the end of
    // the text gives two.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, len));
      i += len;
    }
  }
  return out;
}

std::string universal_newlines(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += '\n';
      // The CR has already produced the LF, so the LF of a pair is skipped: "a\r\r\nb" becomes
      // "a\n\nb".
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string read_bytes(const std::filesystem::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_errno("cannot read " + p.string());
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the error of the read is saved and put back before
      // throw_errno.
      int err = errno;
      ::close(fd);
      errno = err;
      throw_errno("cannot read " + p.string());
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string read_text(const std::filesystem::path& p) {
  std::string bytes = read_bytes(p);
  require_utf8(bytes, p.string());
  return universal_newlines(bytes);
}

std::size_t char_count(std::string_view s) noexcept {
  // A well-formed sequence has exactly one byte that is not a continuation byte, so valid text
  // needs no decoding here.
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string_view lstrip(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = space_len_at(s, i);
    if (len == 0) break;
    i += len;
  }
  return s.substr(i);
}

std::string_view rstrip(std::string_view s) noexcept {
  std::size_t j = s.size();
  while (j > 0) {
    std::size_t len = space_len_before(s, j);
    if (len == 0) break;
    j -= len;
  }
  return s.substr(0, j);
}

std::string_view strip(std::string_view s) noexcept { return rstrip(lstrip(s)); }

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = space_len_at(s, i);
    if (len) {
      i += len;
      continue;
    }
    std::size_t start = i;
    while (i < s.size() && space_len_at(s, i) == 0) {
      std::size_t l = utf8_seq_len(s, i);
      i += l ? l : 1;
    }
    out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::vector<std::string> split_lines(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // Unlike split, this stops when nothing follows the last LF: "a\n\n" gives "a" and "", and empty
  // text gives no lines.
  while (start < s.size()) {
    std::size_t pos = s.find('\n', start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::optional<double> parse_double(std::string_view s) noexcept {
  std::string_view t = strip(s);
  if (t.empty()) return std::nullopt;
  // from_chars accepts a minus but no plus, so one plus is removed here; the check after it keeps
  // "+-5" from passing as -5.
  if (t.front() == '+') {
    t.remove_prefix(1);
    if (t.empty() || t.front() == '-' || t.front() == '+') return std::nullopt;
  }
  double v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // Stopping short of the end means trailing characters, as in "1.5x". A value out of range, such
  // as "1e999", also gives none.
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<long long> parse_int(std::string_view s) noexcept {
  std::string_view t = strip(s);
  if (!t.empty() && t.front() == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t.front() == '-' || t.front() == '+')) return std::nullopt;
  }
  // Tested after the plus is gone, so that "" and "+" both end here.
  if (t.empty()) return std::nullopt;
  long long v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::string format_c(const char* fmt, double v) {
  // snprintf follows LC_NUMERIC; the program never changes it from "C", so the decimal point is '.'.
  char buf[64];
  // `fmt` must take exactly one double. The result is the full length even when buf is too small:
  // "%.1f" of 1e100 needs 103 characters, so it is formatted again into 104 bytes, and resize
  // drops the terminator.
  int n = std::snprintf(buf, sizeof buf, fmt, v);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof buf) return std::string(buf, static_cast<std::size_t>(n));
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, v);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace quorvane::util
