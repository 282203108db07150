/*
 * Table tests for the text conversions between UTF-8, UTF-16 and the machine's ANSI code page,
 * plus BytesToHex. Bad UTF-8 becomes U+FFFD: once for a cut-off sequence, and once per byte for
 * overlong, surrogate or out-of-range forms. A lone UTF-16 surrogate becomes the UTF-8 form of
 * U+FFFD.
 */
#include <gtest/gtest.h>

#include <string>

#include "foundation/registry.h"
#include "support/test_sysroot.h"

using testing_support::TestSysroot;

TEST(Conversion, Utf8ToWideTable) {
  struct Case {
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"\xE4\xB8\xAD\xE6\x96\x87", u"\u4E2D\u6587"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"a\xFF" "b", u"a\uFFFDb"},                     // invalid byte
      {"\xE4\xB8", u"\uFFFD"},                        // truncated sequence
      {"\xE4\xB8" "x", u"\uFFFDx"},                   // cut by an ASCII byte
      {"\xC0\xAF", u"\uFFFD\uFFFD"},                  // overlong
      {"\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},        // encoded surrogate
      {"\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // past U+10FFFF
  };
  // Embedded zero characters survive in both directions, so the conversion goes by length and not
  // by a terminator.
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.utf8;
}

TEST(Conversion, WideToUtf8Table) {
  struct Case {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {u"\u00E9\u4E2D", "\xC3\xA9\xE4\xB8\xAD"},
      {u"\U0001F600", "\xF0\x9F\x98\x80"},
      {std::u16string(1, static_cast<char16_t>(0xD83D)), "\xEF\xBF\xBD"},         // lone high surrogate
      {std::u16string{static_cast<char16_t>(0xDE00), u'a'}, "\xEF\xBF\xBD" "a"},  // lone low surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
}

TEST(Conversion, WideToAnsiUsesTheMachineCodePage) {
  TestSysroot root;  // default machine: code page 936
  EXPECT_EQ(WideToAnsi(u""), "");
  EXPECT_EQ(WideToAnsi(u"\u4E2D\u6587 abc"), "\xD6\xD0\xCE\xC4 abc");
  EXPECT_EQ(Utf8ToAnsi("\xE4\xB8\xAD"), "\xD6\xD0");
  // Characters the code page lacks become its default character.
  EXPECT_EQ(WideToAnsi(u"a\U0001F600b\u0E01"), "a?b?");

  // The code page is read from facts.json at each call, so rewriting the file switches the target
  // at once. Under 1252 the accented letter fits in one byte, and the Chinese one falls back to
  // '?'.
  root.WriteJson("facts.json", {{"ansi_code_page", 1252}});
  EXPECT_EQ(WideToAnsi(u"caf\u00E9 \u4E2D"), "caf\xE9 ?");
  // Under code page 65001 the output is the same UTF-8 bytes that the Utf8ToAnsi case above starts
  // from.
  root.WriteJson("facts.json", {{"ansi_code_page", 65001}});
  EXPECT_EQ(WideToAnsi(u"\u4E2D"), "\xE4\xB8\xAD");
}

TEST(Conversion, BytesToHex) {
  // Each byte becomes two upper-case hex digits, with leading zeros kept and zero bytes allowed
  // inside the input.
  EXPECT_EQ(BytesToHex(std::string("\x00\xAB\xFF", 3)), "00ABFF");
  EXPECT_EQ(BytesToHex(""), "");
  EXPECT_EQ(BytesToHex("\x01\x23\x45\x67\x89\xCD\xEF"), "0123456789CDEF");
}
