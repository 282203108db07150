/*
 * Checks the install interface helpers: which states are finished, how progress percents are
 * bounded, that delivery needs a living front end, and the JSON of a store task record.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "impl/install_interface.h"
#include "support/recording_front_end.h"

namespace {

TEST(InstallInterfaceTest, FinishedStates) {
  // Of states 0 to 12 only 8 is finished; 100 and 101 are finished too.
  for (int s = 0; s <= 12; ++s) EXPECT_EQ(IsFinishedState(s), s == 8) << s;
  EXPECT_TRUE(IsFinishedState(100));
  EXPECT_TRUE(IsFinishedState(101));
}

TEST(InstallInterfaceTest, PercentsAreFiniteAndBounded) {
  struct Case {
    uint64_t done, total;
    double percent;
  };
  // A zero total gives 0, done above total clamps to 100, and UINT64_MAX over itself still gives
  // exactly 100.
  for (const Case& c : {Case{0, 0, 0}, Case{5, 0, 0}, Case{1, 4, 25}, Case{4, 4, 100}, Case{9, 4, 100},
                        Case{UINT64_MAX, UINT64_MAX, 100}}) {
    EXPECT_DOUBLE_EQ(ProgressPercent(c.done, c.total), c.percent) << c.done << "/" << c.total;
  }
  // The percent counts the component at index 0 as done: 1 of 3 gives 33.33, and index 2 of 3
  // gives 100.
  auto r = MakeInstallingRecord(0, 3, 2);
  EXPECT_EQ(r.state, 6);
  EXPECT_NEAR(*r.percent, 33.333333, 1e-5);
  EXPECT_EQ(r.count, 3u);
  EXPECT_EQ(MakeInstallingRecord(2, 3, 2).percent, 100.0);
  EXPECT_EQ(MakeInstallingRecord(0, 0, 2).percent, 0.0);
  // A NaN download percent becomes 0 and 250 clamps to 100; downloading records carry no count.
  auto d = MakeDownloadingRecord(1, std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(d.state, 3);
  EXPECT_EQ(d.percent, 0.0);
  EXPECT_FALSE(d.count.has_value());
  EXPECT_EQ(MakeDownloadingRecord(1, 250).percent, 100.0);
}

TEST(InstallInterfaceTest, DeliveryNeedsALiveFrontEnd) {
  auto front_end = std::make_shared<testing_support::RecordingFrontEnd>(true);
  std::weak_ptr<IInstallNotify> weak = front_end;
  InstallNotifyRecord record;
  record.state = 1;
  EXPECT_TRUE(DeliverInstallState(weak, record));
  ASSERT_EQ(front_end->states().size(), 1u);
  front_end.reset();
  // Once the front end is destroyed the weak pointer expires and delivery reports false.
  EXPECT_FALSE(DeliverInstallState(weak, record));
}

TEST(InstallInterfaceTest, StoreTaskRecordJson) {
  StoreTaskRecord fresh;
  // A fresh record writes only its ten always-present fields; optional ones such as progress_info,
  // recommend_id and code appear only when set.
  EXPECT_EQ(nlohmann::json(fresh).dump(),
            R"({"actualPkgname":"","completedLength":"","downloadSpeed":"","engineProgress":false,"gameType":0,)"
            R"("installing_market":false,"percent":"","pkgname":"","status":"","totalLength":""})");
  StoreTaskRecord full;
  full.progress_info = StoreDownloadProgress{50.5f, 1, 2, 3};
  full.applet_report_info = AppletReportInfo{};
  full.applet_report_info->appname = "x";
  full.recommend_id = "r";
  nlohmann::json j = full;
  EXPECT_EQ(j["progress_info"]["total_length"], 2);
  EXPECT_EQ(j["applet_report_info"], nlohmann::json({{"appname", "x"}}));
  EXPECT_EQ(j["recommend_id"], "r");
  EXPECT_FALSE(j.contains("code"));
}

}  // namespace
