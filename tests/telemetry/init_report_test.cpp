/*
 * Checks that InitReport configures and starts the tally SDK once per process. It covers the app
 * key, transport and storage settings, a database inside the user data Db folder and a running
 * transport manager. settings.json points analytics at a free local port.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "report/tally_client.h"
#include "report/transport_mgr.h"
#include "support/test_sysroot.h"
#include "telemetry/installer_events.h"

namespace {

TEST(InitReportTest, StartsTheSdkWithTheInstallersKeyAndStoreInTheDbFolder) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("settings.json", {{"analytics_host", "127.0.0.1"}, {"analytics_port", testing_support::FreePort()}});
  MultiInst::Instance().Init("PlayHarbor");
  // Only a REG_QWORD 1 turns debug mode on.
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, MultiInst::Instance().registry_key(), "DEV_enable_tally_debug", "1"));

  InitReport();
  InitReport();  // once per process

  const TallyConfig& config = TallyClient::config();
  EXPECT_EQ(config.app_key, "7QZN05WKQ4QU6VDN");
  // The debug value was written as a string, so debug stays off.
  EXPECT_FALSE(config.debug);
  EXPECT_EQ(config.transport_type, 1);
  EXPECT_TRUE(config.use_storage);
  EXPECT_EQ(config.uninit_wait_ms, 1000);
  const std::string db = MultiInst::Instance().GetUserDataDirectory(UserDataDirectory::Db);
  EXPECT_EQ(config.db_path, db);
  // The store file's name is built from the app key inside the Db folder; the sysroot maps it to a
  // host path.
  EXPECT_TRUE(std::filesystem::exists(sysroot.Host(db + "\\zq_7QZN05WKQ4QU6VDN_0e.db")));
  EXPECT_TRUE(TransportMgr::Instance().running());

  // Drops the reporter's pool and stops the transport so the running state does not carry into
  // later tests.
  velmars_report::Reporter::GetInstance().TakePool().reset();
  TransportMgr::Instance().Stop();
  EXPECT_FALSE(TransportMgr::Instance().running());
}

}  // namespace
