/*
 * Checks SplitUrl and UrlEncode. SplitUrl is held to worked examples and to a regex reference,
 * whose base and pairs it must match exactly on a fixed table and on 3000 random short strings. A
 * separate case feeds it 30000-character inputs. UrlEncode is held to examples and to python3's
 * quote, run as a child process on the same inputs.
 */
#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/strings.h"
#include "support/test_sysroot.h"

namespace {

using Pairs = std::unordered_map<std::string, std::string>;

// The reference: the two regular expressions the scanner replaces, applied
// the way the installer always applied them.
UrlParts RegexSplitUrl(const std::string& url) {
  // Greedy (.+) makes the base run to the last '?' that has at least one character before it, so
  // "a?b=1?c=2" gives "a?b=1". In ECMAScript grammar '.' matches no line terminator, so the base
  // cannot cross one: "?\nab?c=d" gives base "ab".
  static const std::regex base_re("(.+)\\?");
  // Keys and values stop at '?' or '&' but may hold newlines. The greedy key gives back characters
  // only as far as the last '=', so "a=b=c" gives key "a=b" and value "c".
  static const std::regex pair_re("([^?&]+)=([^?&]*)");
  UrlParts parts;
  std::smatch m;
  // Without a match, base stays empty, as for "?a=1", where nothing comes before the '?'.
  if (std::regex_search(url, m, base_re)) parts.base = m[1].str();
  std::string rest = url;
  // The search is not anchored, so text that forms no pair, like "&&" or a bare "r", is skipped.
  // Each match holds at least one key character and '=', so rest shrinks and the loop ends. A
  // later equal key overwrites the earlier value.
  while (std::regex_search(rest, m, pair_re)) {
    parts.pairs[m[1].str()] = m[2].str();
    rest = m.suffix().str();
  }
  return parts;
}

void ExpectSameAsRegex(const std::string& url) {
  UrlParts want = RegexSplitUrl(url);
  UrlParts got = SplitUrl(url);
  EXPECT_EQ(got.base, want.base) << "url: " << url;
  EXPECT_EQ(got.pairs, want.pairs) << "url: " << url;
}

TEST(SplitUrl, PseudoProtocolUrl) {
  UrlParts parts = SplitUrl("playharbor://launch/store?rid=7&from=1");
  EXPECT_EQ(parts.base, "playharbor://launch/store");
  EXPECT_EQ(parts.pairs, (Pairs{{"rid", "7"}, {"from", "1"}}));
}

TEST(SplitUrl, EdgeCases) {
  // Two question marks: the base runs to the second.
  EXPECT_EQ(SplitUrl("a?b=1?c=2").base, "a?b=1");
  // No question mark: empty base, but a k=v run still gives a pair.
  UrlParts none = SplitUrl("host/k=v");
  EXPECT_EQ(none.base, "");
  EXPECT_EQ(none.pairs, (Pairs{{"host/k", "v"}}));
  // A question mark with nothing before it does not count.
  EXPECT_EQ(SplitUrl("?a=1").base, "");
  // Repeated keys: the last value wins; values are not decoded.
  EXPECT_EQ(SplitUrl("u?k=1&k=a%20b+c").pairs, (Pairs{{"k", "a%20b+c"}}));
  // The greedy key runs to the last "=" of its run.
  EXPECT_EQ(SplitUrl("u?a=b=c").pairs, (Pairs{{"a=b", "c"}}));
  EXPECT_EQ(SplitUrl("u?a=").pairs, (Pairs{{"a", ""}}));
}

TEST(SplitUrl, AgreesWithTheRegularExpressionsOnATable) {
  const char* table[] = {
      "",
      "?",
      "??",
      "a?",
      "a??",
      "?a",
      "=",
      "==",
      "a=",
      "=a",
      "=a=b",
      "?=b",
      "?==b",
      "a=b",
      "a=b&c=d",
      "a=b&&c=d&",
      "x?a=b?c=d",
      "http://h/p?x=1&y=2&x=3",
      "http://h/p?x&y=&=z",
      "p?q=1&r",
      "line1\nbase?k=v",
      "?\nab?c=d",
      "ab\r?c=d",
      "ab?\r\ncd?e=f",
      "\n\n?",
      "a\n?b=c\nd?e",
      "k=v\nw=x",
      "a=1&b=2\n&c=3",
      "&&&",
      "a&b&c=",
      "https://gw.example/api?sign=ABCDEF0123&ts=1700000000&channel=pc%20x",
      "\xC3\xBC?\xC3\xA4=\xC3\xB6",
  };
  for (const char* url : table) ExpectSameAsRegex(url);
}

TEST(SplitUrl, AgreesWithTheRegularExpressionsOnRandomShortInputs) {
  // Only '=', '?', '&', the line terminators that stop '.', two letters and '/': the characters on
  // which the two expressions differ most.
  const std::string alphabet = "ab=?&\n\r/";
  // A fixed seed gives the same inputs on every run, so a failing string can be reproduced.
  std::mt19937 rng(20261212);
  for (int i = 0; i < 3000; ++i) {
    std::string url(rng() % 14, ' ');
    for (char& c : url) c = alphabet[rng() % alphabet.size()];
    ExpectSameAsRegex(url);
  }
}

// Inputs of 30000 characters, with no regex reference, check that the value and the base both come
// out whole at lengths far beyond usual URLs.
TEST(SplitUrl, LongQueryDoesNotExhaustTheStack) {
  std::string value(30000, 'v');
  std::string url = "playharbor://open?rid=7&data=" + value + "&from=1";
  UrlParts parts = SplitUrl(url);
  EXPECT_EQ(parts.base, "playharbor://open");
  EXPECT_EQ(parts.pairs, (Pairs{{"rid", "7"}, {"data", value}, {"from", "1"}}));

  std::string long_base(30000, 'b');
  std::string url2 = long_base + "?k=v";
  EXPECT_EQ(SplitUrl(url2).base, long_base);
}

TEST(UrlEncode, Examples) {
  EXPECT_EQ(UrlEncode(""), "");
  EXPECT_EQ(UrlEncode("a b/\xC3\xBC"), "a%20b%2F%C3%BC");
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  // The length-taking constructor keeps the NUL byte, where a plain C string would end.
  EXPECT_EQ(UrlEncode(std::string("\0+", 2)), "%00%2B");
}

// Python's urllib.parse.quote with safe='-._~' is the reference encoder.
TEST(UrlEncode, AgreesWithPythonQuote) {
  std::vector<std::string> inputs = {
      "plain",
      "a b",
      "a+b=c&d?e#f",
      "C:\\Program Files\\Corvane\\PlayHarbor",
      "\xC3\xBC\xC3\xA4\xC3\xB6\xC3\x9F",
      "\xE4\xB8\xAD\xE6\x96\x87",
      "\xF0\x9F\x98\x80 emoji",
      "{\"k\":\"v\",\"n\":1}",
      "!*'();:@$,[]%",
      "~tilde-dash_under.dot",
  };
  std::string all_bytes;
  // Every byte value except zero, in one string. It holds '\n' too, which is why the inputs go to
  // python as hex lines.
  for (int b = 1; b < 256; ++b) all_bytes += static_cast<char>(b);
  inputs.push_back(all_bytes);

  std::ostringstream hex_lines;
  for (const auto& s : inputs) {
    // Each byte becomes two lowercase hex digits, high half first, so 'a' (0x61) becomes "61".
    // Reading bytes as unsigned char keeps c >> 4 within 0..15 for bytes from 0x80 up.
    for (unsigned char c : s) hex_lines << "0123456789abcdef"[c >> 4] << "0123456789abcdef"[c & 15];
    hex_lines << "\n";
  }
  std::string out;
  // The script turns each hex line back into bytes and prints one quoted line per input, in order.
  // out receives its standard output.
  int rc = testing_support::RunProgram(
      {"/usr/bin/python3", "-c",
       "import sys, urllib.parse\n"
       "for line in sys.stdin.read().splitlines():\n"
       "    print(urllib.parse.quote(bytes.fromhex(line), safe='-._~'))\n"},
      &out, hex_lines.str());
  ASSERT_EQ(rc, 0);
  std::istringstream lines(out);
  for (const auto& s : inputs) {
    std::string expected;
    // ASSERT stops the test if python printed fewer lines than there are inputs, so no input is
    // compared against an empty string.
    ASSERT_TRUE(std::getline(lines, expected));
    EXPECT_EQ(UrlEncode(s), expected);
  }
}

}  // namespace
