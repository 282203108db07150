/*
 * Tests the header scan that takes the first non-empty charset and Content-Length values out of a
 * raw header block. Names match in any case, and each value is cut at the first character outside
 * its set. The size check bounds each header line and the whole block.
 */
#include "network/response_headers.h"

#include <gtest/gtest.h>

#include <string>

namespace network {
namespace {

TEST(ScanHeaderFacts, FindsWhatTheAtlPatternsFound) {
  struct Case {
    const char* name;
    std::string headers;
    std::optional<std::string> charset;
    std::optional<uint64_t> length;
  };
  // A length too large for 64 bits gives no length rather than a wrapped one, while 2^64 - 1
  // itself is kept. A 40000-byte charset is taken whole.
  const Case cases[] = {
      {"both", "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=GB2312\r\nContent-Length: 1234\r\n\r\n",
       "GB2312", 1234},
      {"any case", "content-length: 77\r\ncontent-type: a/b; CHARSET=utf-8\r\n", "utf-8", 77},
      {"first one wins", "Content-Length: 5\r\nContent-Length: 6\r\ncharset=a-1_b;charset=z\r\n", "a-1_b", 5},
      {"empty values are passed over", "charset=;x\r\nContent-Length: \r\ncharset=ok\r\nContent-Length: 9", "ok", 9},
      {"none", "HTTP/1.1 204 No Content\r\n\r\n", std::nullopt, std::nullopt},
      {"cut at the first other character", "Content-Length: 12ab\r\ncharset=x y", "x", 12},
      {"too large for 64 bits", "Content-Length: 99999999999999999999999\r\n", std::nullopt, std::nullopt},
      {"largest 64-bit length", "Content-Length: 18446744073709551615\r\n", std::nullopt, UINT64_MAX},
      {"name at the very end", "xx charset=", std::nullopt, std::nullopt},
      {"bomb", "Content-Type: text/plain; charset=" + std::string(40000, 'a') + "\r\n", std::string(40000, 'a'),
       std::nullopt},
  };
  for (const Case& c : cases) {
    HeaderFacts facts = ScanHeaderFacts(c.headers);
    EXPECT_EQ(facts.charset, c.charset) << c.name;
    EXPECT_EQ(facts.content_length, c.length) << c.name;
  }
}

TEST(HeaderLineFits, LimitsLinesAndTheBlock) {
  EXPECT_TRUE(HeaderLineFits(0, kMaxHeaderLine));
  EXPECT_FALSE(HeaderLineFits(0, kMaxHeaderLine + 1));
  EXPECT_TRUE(HeaderLineFits(kMaxHeaderBlock - 10, 10));
  EXPECT_FALSE(HeaderLineFits(kMaxHeaderBlock - 10, 11));
  EXPECT_FALSE(HeaderLineFits(kMaxHeaderBlock + 1, 0));
  // With both at their maximum, a plain sum would wrap to SIZE_MAX - 1. The expected false shows
  // that the check does not trust that sum.
  EXPECT_FALSE(HeaderLineFits(SIZE_MAX, SIZE_MAX));
}

}  // namespace
}  // namespace network
