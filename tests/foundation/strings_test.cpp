/*
 * Table tests for the foundation string helpers: ASCII-only case folding in ContainsNoCase and
 * EqualsNoCase, splitting and replacement, version comparison, and argument quoting and
 * command-line building. The W variants are checked on char16_t strings with the same rules.
 */
#include "foundation/strings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using Parts = std::vector<std::string>;

// Only A-Z and a-z fold; the bytes of multi-byte UTF-8 letters must match exactly, and an empty
// part is found in any text.
TEST(ContainsNoCase, FoldsOnlyAsciiLetters) {
  struct Case {
    const char* text;
    const char* part;
    bool found;
  } cases[] = {
      {"C:\\Setup.EXE", "setup.exe", true},
      {"setup.exe", "SETUP.EXE", true},
      {"abc", "", true},
      {"", "", true},
      {"", "a", false},
      {"ab", "abc", false},
      {"\xC3\x89t\xC3\xA9", "\xC3\xA9t", false},  // accented capital vs small letter
      {"\xC3\x89t\xC3\xA9", "\xC3\x89T", true},   // the same accented capital, ASCII folded
      {"PlayHarbor", "harbor", true},
      {"PlayHarbor", "harbour", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsNoCase(c.text, c.part), c.found) << c.text << " / " << c.part;
}

// Empty text gives no parts, while text made only of the separator gives two empty parts; each
// separator adds one part, so a trailing one leaves a final "".
TEST(SplitString, PartsTable) {
  struct Case {
    const char* text;
    const char* separator;
    Parts parts;
  } cases[] = {
      {"", ".", {}},
      {".", ".", {"", ""}},
      {"1..2", ".", {"1", "", "2"}},
      {"3.0.91.0", ".", {"3", "0", "91", "0"}},
      {"a.", ".", {"a", ""}},
      {"abc", ".", {"abc"}},
      {"a::b::", "::", {"a", "b", ""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitString(c.text, c.separator), c.parts) << c.text;
}

// The search resumes after the inserted text, so "aaa" with "a"→"aa" gives six letters and does
// not rescan its own output.
TEST(ReplaceAll, ContinuesAfterTheReplacement) {
  EXPECT_EQ(ReplaceAll("a\\b", "\\", "\\\\"), "a\\\\b");
  EXPECT_EQ(ReplaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(ReplaceAll("xAx", "a", "b"), "xAx");  // case-sensitive
  EXPECT_EQ(ReplaceAll("{ver}-{ver}", "{ver}", "3.0"), "3.0-3.0");
  EXPECT_EQ(ReplaceAll("", "a", "b"), "");
  EXPECT_EQ(ReplaceAllW(u"a\\b\\", u"\\", u"\\\\"), u"a\\\\b\\\\");
}

// An empty search text returns the input unchanged, and SplitString with an empty separator gives
// the whole text as one part.
TEST(ReplaceAll, EmptySearchTextLeavesTheTextAlone) {
  EXPECT_EQ(ReplaceAll("abc", "", "x"), "abc");
  EXPECT_EQ(SplitString("abc", ""), Parts{"abc"});
}

// Parts are compared in turn, each as an unsigned decimal number. A missing part ends the
// comparison as equal, a non-number ranks below any number, and two non-numbers tie. A value above
// the 64-bit range counts as a non-number.
TEST(CompareVersion, Table) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  } cases[] = {
      {"3.0.100.0", "3.0.91.0", 1},
      {"3.0.91.0", "3.0.100.0", -1},
      {"3.0.91", "3.0.91.0", 0},
      {"3.0.91.0.5", "3.0.91.0", 0},
      {"3.x.1.0", "3.0.1.0", -1},
      {"3.0.1.0", "3.x.1.0", 1},
      {"3.x.1.0", "3.y.2.0", -1},  // two non-numbers are equal, the next part decides
      {"", "1.0", 0},
      {"1.0", "", 0},
      {"3.0.87.0", "3.0.91.0", -1},
      {"12rc.0", "12.0", 0},        // trailing non-digits ignored
      {" 7.0", "7.0", 0},           // leading blanks accepted
      {"+7.0", "7.0", 0},           // and a sign
      {"1..2", "1.0.2", -1},        // an empty part is no number
      {"18446744073709551615", "18446744073709551614", 1},
      {"18446744073709551616", "0", -1},  // out of range is no number
      {"010.0", "9.0", 1},          // decimal, not octal
  };
  for (const auto& c : cases) EXPECT_EQ(CompareVersion(c.a, c.b), c.result) << c.a << " vs " << c.b;
}

// Each value is wrapped in quotes with its backslashes doubled and its quotes escaped, and a
// trailing space lets results be joined directly.
TEST(QuoteArgument, EscapesBackslashesAndQuotes) {
  struct Case {
    const char* value;
    const char* quoted;
  } cases[] = {
      {"", "\"\" "},
      {"C:\\a b", "\"C:\\\\a b\" "},
      {"a\"b", "\"a\\\"b\" "},
      {"C:\\dir\\", "\"C:\\\\dir\\\\\" "},
      {"\\\"", "\"\\\\\\\"\" "},  // backslash then quote: \\ then \"
      {"plain", "\"plain\" "},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteArgument(c.value), c.quoted) << c.value;
  EXPECT_EQ(QuoteArgumentW(u"C:\\a \"b\""), u"\"C:\\\\a \\\"b\\\"\" ");
}

// std::map orders its keys bytewise, so the upper-case "Path" comes first; each option becomes
// "--name" followed by its quoted value.
TEST(BuildCommandLine, AscendingNamesQuotedValues) {
  EXPECT_EQ(BuildCommandLine({}), "");
  std::map<std::string, std::string> options;
  options["silent"] = "1";
  options["from"] = "1002";
  options["pseudo-protocol"] = "playharbor://open?rid=7&x=\"y\"";
  options["Path"] = "C:\\Program Files\\Corvane";
  options["empty"] = "";
  EXPECT_EQ(BuildCommandLine(options),
            "--Path \"C:\\\\Program Files\\\\Corvane\" "
            "--empty \"\" "
            "--from \"1002\" "
            "--pseudo-protocol \"playharbor://open?rid=7&x=\\\"y\\\"\" "
            "--silent \"1\" ");
  std::map<std::u16string, std::u16string> wide{{u"b", u"2"}, {u"a", u"C:\\x"}};
  EXPECT_EQ(BuildCommandLineW(wide), u"--a \"C:\\\\x\" --b \"2\" ");
}

// Names go out unescaped, even with a blank in them, and non-ASCII bytes in values are copied as
// they are.
TEST(BuildCommandLine, NamesAreNotEscapedAndUtf8PassesThrough) {
  std::map<std::string, std::string> options{{"na me", "\xC3\xBC"}};
  EXPECT_EQ(BuildCommandLine(options), "--na me \"\xC3\xBC\" ");
}

}  // namespace

// "[" and "{" differ by the same 0x20 as a letter's two cases but are not letters, so they stay
// unequal.
TEST(EqualsNoCase, AsciiLettersFoldOtherBytesMatchExactly) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"9E107D9D372BB6826BD81D3542A419D6", "9e107d9d372bb6826bd81d3542a419d6", true},
      {"", "", true},
      {"abc", "abcd", false},
      {"abc", "abd", false},
      {"\xc3\x84", "\xc3\xa4", false},  // only ASCII folds
      {"[", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualsNoCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
}
