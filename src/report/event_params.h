// The parameters every analytics event carries, and the UTF-8 repair of
// parameter values.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "report/tally_types.h"

// True when `bytes` is UTF-8 by the SDK's rule (overlong two-byte forms
// such as C0 80 pass; surrogates and values above U+10FFFF do not).
bool IsValidUtf8(std::string_view bytes);
// Steps through the bytes by their lead-byte lengths and counts the steps.
size_t CountCodePoints(std::string_view bytes);

// A byte string that is always valid UTF-8, with its code-point count.
class Utf8String {
 public:
  Utf8String() = default;
  // Throws std::invalid_argument("Invalid UTF-8 string\n") and keeps the
  // previous content when `bytes` is not valid UTF-8.
  Utf8String& operator=(std::string_view bytes);
  Utf8String& operator=(const char* text) { return *this = std::string_view(text ? text : ""); }
  const std::string& str() const { return bytes_; }
  size_t code_points() const { return code_points_; }

 private:
  std::string bytes_;
  size_t code_points_ = 0;
};

// `value` unchanged when empty or valid UTF-8; otherwise read as text in
// the machine's ANSI code page and converted; "Invalid UTF-8 String" when
// even that is not usable.
std::string EnsureUtf8(const std::string& value);

// target[name] = value for every entry of `source` (through EnsureUtf8
// when `ensure_utf8`).
void MergeParams(ParamMap& target, const ParamMap& source, bool ensure_utf8);

// A new GUID as 36 upper-case characters; "" when none can be made.
std::string NewLogId();

// The SDK's version text in every event.
inline constexpr const char* kTallyLogVersion = "1.1.2.3";
