/*
 * Checks and counts UTF-8, keeps text that is valid UTF-8 in a Utf8String, and repairs parameter
 * values before they go into an event. EnsureUtf8 tries the bytes as they are, then reads them as
 * ANSI-code-page text, then gives a fixed placeholder. MergeParams applies that repair to every
 * value it copies.
 */
#include "report/event_params.h"

#include "foundation/platform_helpers.h"
#include "foundation/registry.h"

bool IsValidUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  auto in = [&](size_t at, unsigned lo, unsigned hi) { return at < n && p[at] >= lo && p[at] <= hi; };
  while (i < n) {
    unsigned c = p[i];
    if (c <= 0x7F) {
      i += 1;
    } else if (c >= 0xC0 && c <= 0xDF) {
      if (!in(i + 1, 0x80, 0xBF)) return false;
      i += 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      unsigned lo = 0x80, hi = 0xBF;
      // E0 needs a second byte of at least A0, which rejects overlong three-byte forms. ED allows
      // at most 9F, which rejects surrogates D800–DFFF.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
      if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF)) return false;
      i += 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      unsigned lo = 0x80, hi = 0xBF;
      // F0 needs at least 90 (no overlong forms) and F4 allows at most 8F, so nothing above
      // U+10FFFF passes.
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
      if (!in(i + 1, lo, hi) || !in(i + 2, 0x80, 0xBF) || !in(i + 3, 0x80, 0xBF)) return false;
      i += 4;
    } else {
      // Bare continuation bytes 80–BF and leads F5–FF fail here.
      return false;
    }
  }
  return true;
}

size_t CountCodePoints(std::string_view bytes) {
  size_t count = 0;
  // Continuation bytes are not checked, so the count is only right for validated text. For
  // example, "é" (C3 A9) counts 1.
  for (size_t i = 0; i < bytes.size(); ++count) {
    unsigned c = static_cast<unsigned char>(bytes[i]);
    if ((c & 0xF8) == 0xF0) {
      i += 4;
    } else if ((c & 0xF0) == 0xE0) {
      i += 3;
    } else if ((c & 0xE0) == 0xC0) {
      i += 2;
    } else {
      i += 1;
    }
  }
  return count;
}

Utf8String& Utf8String::operator=(std::string_view bytes) {
  if (!IsValidUtf8(bytes)) throw std::invalid_argument("Invalid UTF-8 string\n");
  // Validation comes before the assignment, so a throw leaves the old bytes and count in place.
  bytes_.assign(bytes);
  code_points_ = CountCodePoints(bytes_);
  return *this;
}

namespace {

// Assigns and reports whether the text is usable (valid, not empty).
bool Usable(std::string_view bytes) {
  Utf8String s;
  try {
    s = bytes;
  } catch (const std::invalid_argument&) {
    return false;
  }
  // Valid but empty text counts as unusable.
  return s.code_points() > 0;
}

}  // namespace

std::string EnsureUtf8(const std::string& value) {
  if (value.empty()) return value;
  if (Usable(value)) return value;
  // Up to the first NUL, as the text was a C string in the ANSI code page.
  std::string converted = WideToUtf8(AnsiToWide(std::string_view(value.c_str())));
  if (Usable(converted)) return converted;
  return "Invalid UTF-8 String";
}

void MergeParams(ParamMap& target, const ParamMap& source, bool ensure_utf8) {
  // A name already in `target` has its value overwritten.
  for (const auto& [name, value] : source) target[name] = ensure_utf8 ? EnsureUtf8(value) : value;
}

std::string NewLogId() { return NewGuidString(); }
