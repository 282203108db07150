/*
 * Prepares event fields: it percent-encodes the delimiter characters in parameter values and reads
 * an event's time. GetEventTime parses the "event_time" parameter as a signed decimal. It falls
 * back to the current time in milliseconds when the parameter is missing, has no digits or
 * overflows.
 */
#include "report/pipeline/event_fields.h"

#include <cctype>
#include <chrono>
#include <limits>

std::string PercentEncodeValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      // Text after the first NUL is dropped.
      case '\0': return out;
      case '\n':
      case '\r': out += ' '; break;
      // Only the four delimiters &, +, = and | are encoded; every other byte, including '%', is
      // copied as it is.
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case '=': out += "%3D"; break;
      case '|': out += "%7C"; break;
      default: out += c; break;
    }
  }
  return out;
}

int64_t CurrentTimeMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

int64_t GetEventTime(const ParamMap& params) {
  auto it = params.find("event_time");
  if (it == params.end()) return CurrentTimeMs();
  const std::string& text = it->second;
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate towards the sign so that the minimum fits.
  int64_t value = 0;
  bool digits = false;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    int d = text[i] - '0';
    // For example, 922337203685477580 followed by 8 exceeds (max - 8) / 10 = 922337203685477579
    // and falls back. Followed by 7 it gives exactly the maximum.
    if (negative ? value < (std::numeric_limits<int64_t>::min() + d) / 10
                 : value > (std::numeric_limits<int64_t>::max() - d) / 10) {
      return CurrentTimeMs();
    }
    value = value * 10 + (negative ? -d : d);
    digits = true;
  }
  return digits ? value : CurrentTimeMs();
}
