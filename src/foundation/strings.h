// Small text operations used everywhere: case-insensitive search, splitting,
// replacing, dotted version comparison, child command lines, URL splitting
// and percent-encoding. All are stateless and reentrant; none reports an
// error.
//
// Narrow strings are UTF-8. The "W" forms work on UTF-16 text for callers
// that hold it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// True when `part` occurs in `text`, the ASCII letters A-Z compared without
// case (every other byte, including all of a multi-byte character, must
// match exactly). An empty part is found in any text.
bool ContainsNoCase(std::string_view text, std::string_view part);

// True when both texts are equal with the ASCII letters compared without
// case (digests, names).
bool EqualsNoCase(std::string_view a, std::string_view b);

// Splits `text` at every occurrence of `separator` (must not be empty).
// An empty text gives no parts; "1..2" at "." gives {"1", "", "2"}; a
// trailing separator gives a final empty part.
std::vector<std::string> SplitString(std::string_view text, std::string_view separator);

// Replaces every occurrence of `search` (must not be empty) by
// `replacement`, left to right; the search continues after the inserted
// replacement, so it is never scanned again. Case-sensitive.
std::string ReplaceAll(std::string_view text, std::string_view search, std::string_view replacement);
std::u16string ReplaceAllW(std::u16string_view text, std::u16string_view search,
                           std::u16string_view replacement);

// Compares two dotted versions part by part: 1 when `a` is higher, -1 when
// lower, 0 when equal. A part counts as the unsigned 64-bit number that
// strtoull reads from its start ("12rc" is 12); an empty part, one without
// leading digits or one out of range is no number, below every number.
// Only the parts both versions have are compared ("1.2" == "1.2.3").
int CompareVersion(std::string_view a, std::string_view b);

// `value` with every backslash doubled and every double quote escaped,
// inside double quotes, followed by one blank: C:\a b -> "C:\\a b"_.
// An empty value gives "" and a blank.
std::string QuoteArgument(std::string_view value);
std::u16string QuoteArgumentW(std::u16string_view value);

// The options as "--name " followed by QuoteArgument(value), in the map's
// ascending name order. Empty map: empty string; otherwise it ends with a
// blank.
std::string BuildCommandLine(const std::map<std::string, std::string>& options);
std::u16string BuildCommandLineW(const std::map<std::u16string, std::u16string>& options);

// A URL split into the text before its last "?" and its name=value pairs.
struct UrlParts {
  std::string base;                                    // empty when there is no "?"
  std::unordered_map<std::string, std::string> pairs;  // one entry per key, last wins
};

// base: the text before the last "?" of the first line (up to CR or LF)
// that holds a "?" after its first character; empty when none does.
// pairs: every run of characters other than "?" and "&" that holds a "="
// after its first character gives key = the run up to its last "=", value
// = the rest of the run. Keys and values are not decoded. Linear in the
// length of `url`.
UrlParts SplitUrl(std::string_view url);

// True when the URL (after leading blanks) starts with "https://" in any
// letter case: a request to it must not be redirected to plain http.
bool IsHttpsUrl(std::string_view url);

// Percent-encodes every byte except ASCII letters, digits and "-._~" as
// "%XX" (upper-case hex); a blank becomes %20.
std::string UrlEncode(std::string_view text);
