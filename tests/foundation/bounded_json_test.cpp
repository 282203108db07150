/*
 * Checks ParseBoundedJson, which parses text into an nlohmann::json value but refuses documents
 * nested deeper than a depth limit or longer than a byte limit. The defaults are kMaxJsonDepth and
 * kMaxJsonBytes, and some tests pass their own limits as the second and third arguments. A refused
 * document surfaces as the library's parse_error with id 101, the same id a syntax error gets.
 */
#include "foundation/bounded_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Nested(size_t depth, const std::string& inside = "") {
  return std::string(depth, '[') + inside + std::string(depth, ']');
}

TEST(ParseBoundedJson, ReadsDocumentsWithinTheLimits) {
  EXPECT_EQ(ParseBoundedJson(R"({"code":0,"data":{"a":[1,2,{"b":"x"}]}})")["data"]["a"][2]["b"], "x");
  EXPECT_NO_THROW(ParseBoundedJson(Nested(kMaxJsonDepth)));
  // Brackets inside strings, escaped quotes included, are text.
  const std::string text = R"({"s":")" + std::string(1000, '[') + R"(\"[{"})";
  // The string value is 1000 brackets, one escaped quote and "[{", so 1003 characters, and none of
  // them counts toward depth.
  EXPECT_EQ(ParseBoundedJson(text)["s"].get<std::string>().size(), 1003u);
  // 100 spaces plus one digit is 101 bytes, exactly the limit, so it passes. The matching refused
  // case below has 102.
  EXPECT_NO_THROW(ParseBoundedJson(std::string(100, ' ') + "1", 64, 101));
  // The parser stops at a zero byte; so does the depth count.
  EXPECT_EQ(ParseBoundedJson(std::string("2\0", 2) + Nested(100)), 2);
}

TEST(ParseBoundedJson, RefusesDeepOrLongDocumentsAsParseErrors) {
  struct Case {
    const char* name;
    std::string text;
    size_t depth, bytes;
  };
  // The object case nests 200 braces under a depth of 8 and is also unclosed. The reply case
  // buries the deep array inside a member, so the depth check also covers values below the top
  // level.
  const Case cases[] = {
      {"one level too deep", Nested(kMaxJsonDepth + 1), kMaxJsonDepth, kMaxJsonBytes},
      {"100000 arrays", Nested(100000), kMaxJsonDepth, kMaxJsonBytes},
      {"objects", "{\"a\":" + std::string(200, '{') + "}", 8, kMaxJsonBytes},
      {"deep member of a reply", R"({"code":)" + Nested(100000) + "}", kMaxJsonDepth, kMaxJsonBytes},
      {"unclosed", std::string(100000, '['), kMaxJsonDepth, kMaxJsonBytes},
      {"one byte too long", std::string(101, ' ') + "1", 64, 101},
  };
  for (const Case& c : cases) {
    try {
      // Each case must throw. A normal return is reported by name, and any other exception type
      // escapes the loop and fails the test.
      ParseBoundedJson(c.text, c.depth, c.bytes);
      ADD_FAILURE() << c.name << ": parsed";
    } catch (const nlohmann::json::parse_error& e) {
      EXPECT_EQ(e.id, 101) << c.name;
    }
  }
}

TEST(ParseBoundedJson, MalformedTextStaysAParseError) {
  EXPECT_THROW(ParseBoundedJson("{\"a\":"), nlohmann::json::parse_error);
  EXPECT_THROW(ParseBoundedJson("]]]]"), nlohmann::json::parse_error);
  EXPECT_THROW(ParseBoundedJson(""), nlohmann::json::parse_error);
  // The library reports a number past a double's range apart, as out_of_range.
  EXPECT_THROW(ParseBoundedJson("1E400"), nlohmann::json::parse_error);
  EXPECT_THROW(ParseBoundedJson("{\"a\":[344444444E4444625091]}"), nlohmann::json::parse_error);
}

}  // namespace
