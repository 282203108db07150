/*
 * Tests that ids from SUDO_UID and SUDO_GID are accepted only as whole unsigned decimal numbers
 * below 4294967295, and that the invoking user's uid, gid, name, home and groups are looked up or
 * the lookup is refused.
 */
#include "platform/invoking_user.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "support/test_user.h"

namespace {

// Sets SUDO_UID and SUDO_GID for one scope, where a null value unsets the variable; on destruction
// both are unset, not restored.
class SudoEnv {
 public:
  SudoEnv(const char* uid, const char* gid) {
    Put("SUDO_UID", uid);
    Put("SUDO_GID", gid);
  }
  ~SudoEnv() {
    ::unsetenv("SUDO_UID");
    ::unsetenv("SUDO_GID");
  }

 private:
  static void Put(const char* name, const char* value) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
};

// 4294967294 is the largest id accepted; signs, spaces, hex, suffixes and anything wider are
// refused.
TEST(InvokingUserTest, IdsAreParsedWholeOrRefused) {
  struct Case {
    const char* text;
    std::optional<uint32_t> id;
  } cases[] = {
      {"1000", 1000u},       {"0", 0u},          {"65534", 65534u},     {"4294967294", 4294967294u},
      {"", std::nullopt},    {" 1000", std::nullopt}, {"1000 ", std::nullopt}, {"+1000", std::nullopt},
      {"-1", std::nullopt},  {"1000x", std::nullopt}, {"0x10", std::nullopt},
      {"4294967295", std::nullopt},   // the invalid id (-1)
      {"4294967296", std::nullopt},   // would wrap to root
      {"18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ParseUserId(c.text), c.id) << '"' << c.text << '"';
  }
}

TEST(InvokingUserTest, LooksUpGroupsAndHomeOrRefuses) {
  {
    SudoEnv env("65534", "65534");
    auto user = platform::LookUpInvokingUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->uid, 65534u);
    EXPECT_EQ(user->gid, 65534u);
    EXPECT_EQ(user->name, "nobody");
    EXPECT_EQ(user->home, "/nonexistent");
    EXPECT_NE(std::find(user->groups.begin(), user->groups.end(), 65534u), user->groups.end());
  }
  // The refused pairs include an unset uid, root as uid or gid, an out-of-range uid and trailing
  // garbage in either id.
  const char* refused[][2] = {{nullptr, nullptr}, {"0", "0"},          {"65534", "0"},        {"4294967296", "65534"},
                              {"65534x", "65534"}, {"65534", "65534x"}, {"65534", "-1"},       {"4000000000", nullptr}};
  for (const auto& r : refused) {
    SudoEnv env(r[0], r[1]);
    EXPECT_FALSE(platform::LookUpInvokingUser()) << (r[0] ? r[0] : "unset") << " / " << (r[1] ? r[1] : "unset");
  }
  // The rest needs root to create a real user.
  if (::geteuid() != 0) return;
  testing_support::TestUser made;
  ASSERT_TRUE(made.ok());
  const std::string uid = std::to_string(made.uid());
  SudoEnv env(uid.c_str(), nullptr);  // no SUDO_GID: the user's own group
  auto user = platform::LookUpInvokingUser();
  ASSERT_TRUE(user);
  EXPECT_EQ(user->gid, made.gid());
  EXPECT_EQ(user->home, made.home().string());
  // The extra group must show up among the groups found for the user.
  EXPECT_NE(std::find(user->groups.begin(), user->groups.end(), made.extra_gid()), user->groups.end());
}

}  // namespace
