/*
 * Checks that EscapeObjectName turns any name into a single file-name component. Separators, '%'
 * and control bytes become %XX, and non-ASCII UTF-8 is kept. An empty name becomes %00, and the
 * dot names are escaped behind a %00 prefix.
 */
#include "platform/object_name.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(ObjectNameTest, EscapesWhatWouldLeaveOnePathComponent) {
  struct Case {
    std::string name;
    std::string file;
  } cases[] = {
      {"is_installing", "is_installing"},
      {"a/b\\c%d", "a%2Fb%5Cc%25d"},
      {std::string("x\0y", 3), "x%00y"},
      {"tab\there\x7F", "tab%09here%7F"},
      {"中文", "中文"},
      {"", "%00"},
      {".", "%00%2E"},
      {"..", "%00%2E%2E"},
      {"...x", "...x"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::EscapeObjectName(c.name), c.file) << c.name;
}

TEST(ObjectNameTest, DistinctNamesStayDistinct) {
  const std::string names[] = {"", ".", "..", "%00", "%00%2E", "/", "%2F", "a", "A"};
  std::set<std::string> files;
  for (const auto& name : names) files.insert(platform::EscapeObjectName(name));
  // Nine names, some shaped like escapes of the others, such as %00 and %2F, must give nine
  // different files.
  EXPECT_EQ(files.size(), std::size(names));
}

}  // namespace
