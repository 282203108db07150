/*
 * Implements the shared text helpers as stateless free functions over string views. Replacing,
 * quoting and command-line building are templates for char and char16_t, so the narrow and UTF-16
 * forms share one body. CompareVersion reads each part through SplitString and VersionNumber.
 * SplitUrl takes its base from UrlBase and its pairs from its own linear scan.
 */
#include "foundation/strings.h"

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>

namespace {

// Works on a copy and resumes after each inserted replacement, so a replacement that contains the
// search text is not rescanned: "aa" with "a" -> "aa" gives "aaaa" and stops. An empty search
// returns the copy unchanged instead of matching at one position forever.
template <typename Char>
std::basic_string<Char> ReplaceAllImpl(std::basic_string_view<Char> text, std::basic_string_view<Char> search,
                                       std::basic_string_view<Char> replacement) {
  std::basic_string<Char> out(text);
  if (search.empty()) return out;
  size_t pos = 0;
  while ((pos = out.find(search, pos)) != std::basic_string<Char>::npos) {
    out.replace(pos, search.size(), replacement);
    pos += replacement.size();
  }
  return out;
}

// The escaping shared by both quoting forms, without the closing blank.
template <typename Char>
std::basic_string<Char> QuoteImpl(std::basic_string_view<Char> value) {
  // Backslashes are doubled before quotes are escaped: a"b gives a\"b, whereas the reverse order
  // would also double the backslash just added and give a\\"b.
  const Char backslash[] = {'\\', 0};
  const Char two_backslashes[] = {'\\', '\\', 0};
  const Char quote[] = {'"', 0};
  const Char escaped_quote[] = {'\\', '"', 0};
  std::basic_string<Char> escaped = ReplaceAllImpl<Char>(value, backslash, two_backslashes);
  escaped = ReplaceAllImpl<Char>(escaped, quote, escaped_quote);
  std::basic_string<Char> out;
  out.reserve(escaped.size() + 3);
  out += Char('"');
  out += escaped;
  out += Char('"');
  out += Char(' ');
  return out;
}

template <typename Char>
std::basic_string<Char> BuildCommandLineImpl(const std::map<std::basic_string<Char>, std::basic_string<Char>>& options) {
  std::basic_string<Char> out;
  // std::map iterates in ascending key order, so {b: "2", a: "x y"} gives --a "x y" --b "2" with a
  // blank after each value.
  for (const auto& [name, value] : options) {
    out += Char('-');
    out += Char('-');
    out += name;
    out += Char(' ');
    out += QuoteImpl<Char>(value);
  }
  return out;
}

// strtoull's reading of a version part; nullopt when it yields no number.
std::optional<uint64_t> VersionNumber(const std::string& part) {
  if (part.empty()) return std::nullopt;
  const char* begin = part.c_str();
  char* end = nullptr;
  // errno is cleared first because strtoull only sets it on failure. ERANGE marks a value above
  // the 64-bit maximum, and end == begin marks text with no leading digits, such as "rc1".
  errno = 0;
  unsigned long long value = std::strtoull(begin, &end, 10);
  if (end == begin || errno == ERANGE) return std::nullopt;
  return static_cast<uint64_t>(value);
}

// The characters that end a line for the "." of an ECMAScript expression.
bool IsLineEnd(char c) { return c == '\n' || c == '\r'; }

bool IsPairDelimiter(char c) { return c == '?' || c == '&'; }

// What "(.+)\?" finds first: the earliest line that holds a "?" after its
// first character, up to that line's last "?".
std::string UrlBase(std::string_view url) {
  // Scans line by line, and a "?" at a line's first position does not count, as "(.+)" needs one
  // character. Example: "a?b?c" gives "a?b" and "?x?y" gives "?x". Stepping past one CR or LF at a
  // time turns "\r\n" into an empty line between them, which holds no "?".
  size_t line_start = 0;
  while (line_start < url.size()) {
    size_t line_end = line_start;
    size_t last_question = std::string_view::npos;
    while (line_end < url.size() && !IsLineEnd(url[line_end])) {
      if (url[line_end] == '?' && line_end > line_start) last_question = line_end;
      ++line_end;
    }
    if (last_question != std::string_view::npos) {
      return std::string(url.substr(line_start, last_question - line_start));
    }
    line_start = line_end + 1;
  }
  return std::string();
}

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ContainsNoCase(std::string_view text, std::string_view part) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  };
  return lower(text).find(lower(part)) != std::string::npos;
}

std::vector<std::string> SplitString(std::string_view text, std::string_view separator) {
  std::vector<std::string> parts;
  // An empty text gives no parts, even with an empty separator. A non-empty text with an empty
  // separator comes back whole as one part.
  if (text.empty()) return parts;
  if (separator.empty()) {
    parts.emplace_back(text);
    return parts;
  }
  size_t pos = 0;
  // The last part is whatever follows the final separator, so "a,b," gives {"a", "b", ""}.
  while (true) {
    size_t found = text.find(separator, pos);
    if (found == std::string_view::npos) {
      parts.emplace_back(text.substr(pos));
      return parts;
    }
    parts.emplace_back(text.substr(pos, found - pos));
    pos = found + separator.size();
  }
}

std::string ReplaceAll(std::string_view text, std::string_view search, std::string_view replacement) {
  return ReplaceAllImpl<char>(text, search, replacement);
}

std::u16string ReplaceAllW(std::u16string_view text, std::u16string_view search, std::u16string_view replacement) {
  return ReplaceAllImpl<char16_t>(text, search, replacement);
}

int CompareVersion(std::string_view a, std::string_view b) {
  std::vector<std::string> left = SplitString(a, ".");
  std::vector<std::string> right = SplitString(b, ".");
  // Example: "1.10" against "1.9" gives 1, since 10 > 9 as numbers. "1.x" against "1.0" gives -1,
  // since only the right part is a number. Two non-numbers count as equal and the loop moves on.
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    std::optional<uint64_t> x = VersionNumber(left[i]);
    std::optional<uint64_t> y = VersionNumber(right[i]);
    if (x && y) {
      if (*x != *y) return *x > *y ? 1 : -1;
    } else if (x) {
      return 1;
    } else if (y) {
      return -1;
    }
  }
  return 0;
}

std::string QuoteArgument(std::string_view value) { return QuoteImpl<char>(value); }

std::u16string QuoteArgumentW(std::u16string_view value) { return QuoteImpl<char16_t>(value); }

std::string BuildCommandLine(const std::map<std::string, std::string>& options) {
  return BuildCommandLineImpl<char>(options);
}

std::u16string BuildCommandLineW(const std::map<std::u16string, std::u16string>& options) {
  return BuildCommandLineImpl<char16_t>(options);
}

// A scanner in place of the regular expressions "(.+)\?" and
// "([^?&]+)=([^?&]*)": their backtracking recursion overflows the stack on
// long URLs.
bool IsHttpsUrl(std::string_view url) {
  // Only ASCII blanks are skipped, not tabs. substr yields fewer than 8 characters for a short
  // remainder, and the size check turns that into false.
  size_t start = url.find_first_not_of(' ');
  if (start == std::string_view::npos) return false;
  std::string_view scheme = url.substr(start, 8);
  static constexpr std::string_view kHttps = "https://";
  if (scheme.size() != kHttps.size()) return false;
  for (size_t i = 0; i < kHttps.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(scheme[i])) != kHttps[i]) return false;
  }
  return true;
}

UrlParts SplitUrl(std::string_view url) {
  UrlParts parts;
  parts.base = UrlBase(url);
  // The pair scan ignores lines and the base: each run between "?" and "&" is examined, including
  // the text before the first "?". Example: "h/p?a=1&b=x=y&c&=z" gives a: "1" and "b=x": "y". "c"
  // has no "=", and "=z" has one only at its start.
  size_t pos = 0;
  while (pos < url.size()) {
    if (IsPairDelimiter(url[pos])) {
      ++pos;
      continue;
    }
    size_t run_start = pos;
    size_t last_equals = std::string_view::npos;
    while (pos < url.size() && !IsPairDelimiter(url[pos])) {
      if (url[pos] == '=' && pos > run_start) last_equals = pos;
      ++pos;
    }
    if (last_equals != std::string_view::npos) {
      parts.pairs[std::string(url.substr(run_start, last_equals - run_start))] =
          std::string(url.substr(last_equals + 1, pos - last_equals - 1));
    }
  }
  return parts;
}

std::string UrlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Each other byte is written as its high nibble, then its low nibble, so a blank gives %20 and
  // the UTF-8 bytes C3 A9 give %C3%A9.
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}
