/*
 * Bounds incoming header text and pulls the first charset and Content-Length values from it by a
 * case-insensitive scan; both lookups share one helper returning the first non-empty run of
 * allowed characters after a name.
 */
#include "network/response_headers.h"

#include <strings.h>

namespace network {
namespace {

bool IsCharsetChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The run of `allowed` characters after the first case-insensitive `name`
// that is followed by at least one of them.
std::optional<std::string_view> FirstValue(std::string_view text, std::string_view name, bool (*allowed)(char)) {
  // The condition needs a character after the name, so a name at the very end is never matched.
  for (size_t at = 0; at + name.size() < text.size(); ++at) {
    if (strncasecmp(text.data() + at, name.data(), name.size()) != 0) continue;
    const size_t begin = at + name.size();
    size_t end = begin;
    while (end < text.size() && allowed(text[end])) ++end;
    if (end > begin) return text.substr(begin, end - begin);
  }
  return std::nullopt;
}

}  // namespace

bool HeaderLineFits(size_t block_size, size_t line_size) {
  // block_size is checked first so the subtraction cannot wrap; 60 KiB received plus a 5 KiB line
  // fails though the line is under 16 KiB.
  return line_size <= kMaxHeaderLine && block_size <= kMaxHeaderBlock && line_size <= kMaxHeaderBlock - block_size;
}

HeaderFacts ScanHeaderFacts(std::string_view headers) {
  HeaderFacts facts;
  if (auto charset = FirstValue(headers, "charset=", &IsCharsetChar)) facts.charset = std::string(*charset);
  if (auto digits = FirstValue(headers, "Content-Length: ", &IsDigit)) {
    uint64_t value = 0;
    bool fits = true;
    for (char c : *digits) {
      const uint64_t d = static_cast<uint64_t>(c - '0');
      // Stops before value * 10 + d would pass UINT64_MAX, leaving the length unset.
      if (value > (UINT64_MAX - d) / 10) {
        fits = false;
        break;
      }
      value = value * 10 + d;
    }
    if (fits) facts.content_length = value;
  }
  return facts;
}

}  // namespace network
