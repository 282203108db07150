/*
 * Tests how a store task's status is shaped, sent and stored. FormatStorePercent turns the percent
 * into text, and ToPersistedStoreTask folds a status into "Installed" or "paused" or drops it.
 * SyncStoreTaskState sends one JSON packet to the store SDK's listeners in both namespaces for
 * each call, and keeps the folded record as JSON in install_states.db, one row per package name.
 * SyncStoreTaskStateFromConfig does the same with the package, source and recommend id taken from
 * GConfig.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "global_config/g_config.h"
#include "impl/store_status.h"
#include "ipc/ipc_test_util.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"
#include "tool/local_tables.h"

namespace {

using nlohmann::json;
using testing_support::Sqlite;

// Nonzero values print with six decimals, as 0.5 gives "0.500000"; exactly zero, -0.0 included
// since it compares equal to 0, gives an empty string.
TEST(StoreStatusTest, PercentText) {
  struct Case {
    float percent;
    const char* text;
  } cases[] = {{100.0f, "100.000000"}, {0.5f, "0.500000"}, {0.0f, ""}, {-0.0f, ""}, {33.25f, "33.250000"}};
  for (const auto& c : cases) EXPECT_EQ(FormatStorePercent(c.percent), c.text) << c.percent;
  // NaN is not exactly 0, so it is written.
  EXPECT_FALSE(FormatStorePercent(std::nanf("")).empty());
}

// Launch states and NeedUpdate fold to "Installed", and install, uninstall and download states
// fold to "paused". "INIT", "waiting", "removed", the empty string and case variants such as
// "installed" or "Active" are not stored, so matching is case-sensitive.
TEST(StoreStatusTest, FoldsStatusForStorage) {
  struct Case {
    const char* given;
    const char* stored;  // nullptr: not stored
  } cases[] = {
      {"Installed", "Installed"},  {"paused", "paused"},          {"NeedUpdate", "Installed"},
      {"BeginLaunch", "Installed"}, {"CompleteLaunch", "Installed"}, {"LaunchError", "Installed"},
      {"BeginInstall", "paused"},  {"InstallError", "paused"},    {"Installing", "paused"},
      {"BeginUninstall", "paused"}, {"UnInstalling", "paused"},    {"UnInstallError", "paused"},
      {"active", "paused"},        {"error", "paused"},           {"complete", "paused"},
      {"INIT", nullptr},           {"waiting", nullptr},          {"removed", nullptr},
      {"installed", nullptr},      {"Active", nullptr},           {"", nullptr},
  };
  for (const auto& c : cases) {
    StoreTaskRecord record;
    record.pkgname = "com.a";
    record.status = c.given;
    record.percent = "1.000000";
    // Only the status changes; package name and percent pass through unchanged, as the checks
    // below require.
    auto stored = ToPersistedStoreTask(record);
    if (c.stored == nullptr) {
      EXPECT_FALSE(stored.has_value()) << c.given;
    } else {
      ASSERT_TRUE(stored.has_value()) << c.given;
      EXPECT_EQ(stored->status, c.stored);
      EXPECT_EQ(stored->percent, "1.000000");
      EXPECT_EQ(stored->pkgname, "com.a");
    }
  }
}

// The store SDK, elevated and not.
class StoreSdkListeners : public ipc_testing::BothNamespaceListeners {
 public:
  // Listens as id 20001 in both namespaces; count is the number of packets each test expects to
  // arrive.
  StoreSdkListeners(const std::filesystem::path& dir, int count) : BothNamespaceListeners(dir, 20001, count) {}
};

// Two calls give two packets in each namespace. A percent of 0.0 goes out as "", and "Installing"
// is sent as given while it is stored folded.
TEST(StoreStatusTest, StatusChangeReachesStoreSdkTwiceAndIsKeptFolded) {
  testing_support::TestSysroot sysroot;
  StoreSdkListeners sdk(sysroot.path(), 2);
  SyncStoreTaskState("Installing", false, "sdkX", "com.example.game", "rid-7", 0.0f, "2", "3");
  SyncStoreTaskState("removed", false, "sdkX", "com.example.game", "rid-7", 0.0f, "", "");

  // nlohmann::json keeps object keys sorted by default, so dump() lists the fields alphabetically
  // and the expected text follows that order.
  const std::string installing =
      R"({"actualPkgname":"","completedLength":"2","downloadSpeed":"","engineProgress":false,"gameType":0,)"
      R"("installing_market":true,"notify_source":2,"percent":"","pkgname":"com.example.game",)"
      R"("recommend_id":"rid-7","source":"sdkX","status":"Installing","totalLength":"3"})";
  const std::string removed =
      R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,"gameType":0,)"
      R"("installing_market":true,"notify_source":2,"percent":"","pkgname":"com.example.game",)"
      R"("recommend_id":"rid-7","source":"sdkX","status":"removed","totalLength":""})";
  for (bool global : {true, false}) {
    auto packets = sdk.Packets(global);
    ASSERT_EQ(packets.size(), 2u) << global;
    for (const auto& p : packets) {
      EXPECT_EQ(p["msg_id"], 80001);
      EXPECT_EQ(p["to"], 20001);
      EXPECT_EQ(p["handle_self_ipc"], false);
    }
    EXPECT_EQ(packets[0]["data"].dump(), installing);
    EXPECT_EQ(packets[1]["data"].dump(), removed);
  }
  // "removed" is not stored: the row keeps the folded "Installing".
  std::string folded = installing;
  // 12 is the length of "\"Installing\"" with its quotes, so only the status value is swapped and
  // the rest of the stored JSON must match the packet.
  folded.replace(folded.find("\"Installing\""), 12, "\"paused\"");
  EXPECT_EQ(Sqlite(sysroot.Host(LocalTablePath("install_states.db")),
                   "SELECT package_name, install_state FROM install_states"),
            "com.example.game|" + folded + "\n");
}

// With the download-only flag set, the package name sent and stored is "com.pcbccsdk.install."
// plus the source, so "wyr" gives "com.pcbccsdk.install.wyr" and an empty source leaves the
// trailing dot.
TEST(StoreStatusTest, DownloadOnlyRunUsesSdkPackageName) {
  testing_support::TestSysroot sysroot;
  StoreSdkListeners sdk(sysroot.path(), 2);
  SyncStoreTaskState("active", true, "wyr", "com.example.game", "", 100.0f, "10", "10");
  SyncStoreTaskState("complete", true, "", "com.example.game", "", 0.0f, "", "");
  auto packets = sdk.Packets(true);
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0]["data"]["pkgname"], "com.pcbccsdk.install.wyr");
  EXPECT_EQ(packets[0]["data"]["percent"], "100.000000");
  EXPECT_EQ(packets[1]["data"]["pkgname"], "com.pcbccsdk.install.");
  EXPECT_EQ(packets[1]["data"]["status"], "complete");
  EXPECT_EQ(sdk.Packets(false).size(), 2u);
  // Each package name gets its own row, both folded to "paused"; ORDER BY puts the name ending in
  // "." first, and the second row's percent is empty because 0.0 was passed.
  EXPECT_EQ(Sqlite(sysroot.Host(LocalTablePath("install_states.db")),
                   "SELECT package_name, json_extract(install_state, '$.status'), "
                   "json_extract(install_state, '$.percent') FROM install_states ORDER BY package_name"),
            "com.pcbccsdk.install.|paused|\ncom.pcbccsdk.install.wyr|paused|100.000000\n");
}

// Package, source and recommend id come from install_config.app_id, sdk_product and rid;
// "LaunchError" is sent as given and stored as "Installed".
TEST(StoreStatusTest, ConfigVariantReadsGlobalConfiguration) {
  testing_support::TestSysroot sysroot;
  StoreSdkListeners sdk(sysroot.path(), 1);
  GConfig& config = GConfig::Instance();
  config.install_action = 0;
  config.sdk_product = "bcc";
  config.rid = "r1";
  config.install_config.app_id = "com.cfg.app";
  SyncStoreTaskStateFromConfig("LaunchError", 0.0f, "", "");
  auto packets = sdk.Packets(true);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0]["data"]["pkgname"], "com.cfg.app");
  EXPECT_EQ(packets[0]["data"]["source"], "bcc");
  EXPECT_EQ(packets[0]["data"]["recommend_id"], "r1");
  EXPECT_EQ(Sqlite(sysroot.Host(LocalTablePath("install_states.db")),
                   "SELECT json_extract(install_state, '$.status') FROM install_states"),
            "Installed\n");
}

}  // namespace
