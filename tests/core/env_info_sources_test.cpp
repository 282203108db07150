#include "boot/env_info_sources.h"

#include <gtest/gtest.h>

#include "foundation/product_env.h"
#include "foundation/product_services.h"
#include "foundation/registry.h"
#include "network/env_info.h"
#include "support/test_sysroot.h"

namespace {

// A record built before start-up wired the sources must not keep the
// machine id empty, and the switch is read again for every record.
TEST(EnvInfoSourcesTest, RecordReadsTheSwitchAndTheMachineIdWhenBuilt) {
  testing_support::TestSysroot sysroot;
  product::InitEnvironment();
  network::EnvInfo early = network::GetEnvInfo();
  EXPECT_EQ(early.is_auto_pre_download, 0);
  EXPECT_EQ(early.guid, "");

  InstallEnvInfoSources();
  network::EnvInfo record = network::GetEnvInfo();
  EXPECT_EQ(record.is_auto_pre_download, 1);  // the store's default when it never set it
  EXPECT_EQ(record.guid, product::MachineGuid());
  EXPECT_EQ(record.guid.size(), 32u);

  const std::string key = MultiInst::Instance().GetSettingsRegistryKey();
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, key, "PreDownloadSwitch", 0));
  EXPECT_EQ(network::GetEnvInfo().is_auto_pre_download, 0);
  ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, key, "PreDownloadSwitch", 1));
  EXPECT_EQ(network::GetEnvInfo().is_auto_pre_download, 1);
}

}  // namespace
