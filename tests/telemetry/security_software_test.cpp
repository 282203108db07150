/*
 * Tests how installed security software becomes one number: SecuritySoftwareSum turns product
 * names into a sum of per-family digits, GetSecuritySoftwareType reads and caches the
 * SecuritySoftwareType QWORD from HKLM, and DetectSecuritySoftware writes a new sum. The fixture
 * clears the cache in SetUp so that each test sees the registry fresh.
 */
#include <gtest/gtest.h>

#include "common/hardware/security_software.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "support/test_sysroot.h"

namespace {

// Two names from one family give 100, not 200, so each family adds its digit only once. Windows
// Defender adds nothing. Matching is case-sensitive: "halcyon guard" counts but "Halcyon" does
// not.
TEST(SecuritySoftwareTest, SumsOfFamilies) {
  struct Case {
    std::vector<std::string> names;
    int64_t sum;
  };
  const Case cases[] = {
      {{}, 0},
      {{"金山毒霸", "金山安全卫士"}, 100},
      {{"瑞星杀毒软件", "火绒安全"}, 11000},
      {{"Windows Defender"}, 0},
      {{"云帆卫士", "halcyon guard", "Windows Defender", "火绒安全"}, 10011},
      {{"Halcyon"}, 0},  // case-sensitive
  };
  for (const Case& c : cases) EXPECT_EQ(SecuritySoftwareSum(c.names), c.sum) << c.names.size();
}

class SecuritySoftwareTypeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ProductEnv::Instance().ResetForTesting();
    ProductEnv::Instance().Init("PlayHarbor");
    ResetSecuritySoftwareCacheForTesting();
  }
  std::string key_ = "SOFTWARE\\Corvane\\PlayHarbor";
  testing_support::TestSysroot sysroot_;
};

// When nothing is stored the result is 0 and nothing is cached. The first stored value, 11000, is
// cached, so the later write of 1 is not seen.
TEST_F(SecuritySoftwareTypeTest, StoredValueIsReadThenCached) {
  EXPECT_EQ(GetSecuritySoftwareType(), 0);  // none stored: not cached
  WriteRegistryQword(HKEY_LOCAL_MACHINE, key_, "SecuritySoftwareType", 11000);
  EXPECT_EQ(GetSecuritySoftwareType(), 11000);
  WriteRegistryQword(HKEY_LOCAL_MACHINE, key_, "SecuritySoftwareType", 1);
  EXPECT_EQ(GetSecuritySoftwareType(), 11000);
}

// 0xFFFFFFFF is read back as -1 and is not cached, so the next call reads the newly stored 100.
TEST_F(SecuritySoftwareTypeTest, AllOnesIsNeverCached) {
  WriteRegistryQword(HKEY_LOCAL_MACHINE, key_, "SecuritySoftwareType", 0xFFFFFFFFull);
  EXPECT_EQ(GetSecuritySoftwareType(), -1);
  WriteRegistryQword(HKEY_LOCAL_MACHINE, key_, "SecuritySoftwareType", 100);
  EXPECT_EQ(GetSecuritySoftwareType(), 100);
}

// Detection overwrites the registry value, but the value already cached (100) keeps being
// returned.
TEST_F(SecuritySoftwareTypeTest, DetectionWritesTheSumAndLeavesTheCache) {
  WriteRegistryQword(HKEY_LOCAL_MACHINE, key_, "SecuritySoftwareType", 100);
  EXPECT_EQ(GetSecuritySoftwareType(), 100);
  DetectSecuritySoftware();  // no security center here: 0 is written
  EXPECT_TRUE(HasRegistryQword(HKEY_LOCAL_MACHINE, key_, "SecuritySoftwareType"));
  EXPECT_EQ(ReadRegistryQword(HKEY_LOCAL_MACHINE, key_, "SecuritySoftwareType", 9), 0u);
  EXPECT_EQ(GetSecuritySoftwareType(), 100);
}

}  // namespace
