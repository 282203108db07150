// Which app ids may become a folder or file name.
#include "global_config/app_id_name.h"

#include <gtest/gtest.h>

namespace {

// The cases cover plain dotted ids, dot-only names (three dots pass, one or two fail), separators,
// a drive prefix, whitespace, an embedded NUL, non-ASCII text and a wildcard.
TEST(AppIdNameTest, OnlyPlainNamesAreUsable) {
  // The length-7 constructor keeps the embedded NUL in the string instead of cutting it off.
  struct Case {
    std::string id;
    bool usable;
  } cases[] = {
      {"com.sky.quest", true},
      {"com.corvane.pcgame.cmgp.skirmhd.zwyz_client", true},
      {"Game-2_HD", true},
      {"a", true},
      {"...", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../escape", false},
      {"..\\escape", false},
      {"com/sky", false},
      {"C:evil", false},
      {"/etc", false},
      {"com sky", false},
      {"com.sky\n", false},
      {std::string("com\0sky", 7), false},
      {"游戏", false},
      {"com.sky*", false},
  };
  // The id is streamed on failure so the failing case is named.
  for (const auto& c : cases) EXPECT_EQ(IsAppIdUsableAsFileName(c.id), c.usable) << c.id;
}

TEST(AppIdNameTest, FileNamesComeOnlyFromUsableEngagedIds) {
  EXPECT_EQ(AppIdForFileNames(std::string("com.sky.quest")), "com.sky.quest");
  // An absent, empty or unusable id gives no file-name id.
  EXPECT_FALSE(AppIdForFileNames(std::nullopt));
  EXPECT_FALSE(AppIdForFileNames(std::string()));
  EXPECT_FALSE(AppIdForFileNames(std::string("..")));
  EXPECT_FALSE(AppIdForFileNames(std::string("a\\..\\..\\b")));
}

}  // namespace
