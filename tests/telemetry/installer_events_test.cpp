#include <gtest/gtest.h>

#include "telemetry/installer_events.h"

namespace {

velmars_report::ReportedEvent Last() { return velmars_report::Reporter::GetInstance().RecentEvents().back(); }

TEST(InstallerEventsTest, EventsCarryTheErrorRecord) {
  SetInstallerReportStateProvider([] {
    InstallerReportState s;
    s.error_code = 101;
    s.detail_code_2 = 7;
    s.error_message = "m";
    s.install_ui = 1;
    s.common = {{"channel", "2000"}};
    return s;
  });
  ReportInstallerStage(0, true, 0, 0);
  EXPECT_EQ(Last().name, "installer_stage");
  EXPECT_EQ(Last().params, (velmars_report::ParamMap{
                               {"state", "0"}, {"begin", "1"}, {"type", "0"}, {"duration", "0"}, {"error_code", "101"}}));
  ReportInstallError({{"extra", "e"}});
  auto e = Last();
  EXPECT_EQ(e.name, "tl_error");
  EXPECT_EQ(e.params.at("page_id"), "popup_sdk_install");
  EXPECT_EQ(e.params.at("card_id"), "installing_card");
  EXPECT_EQ(e.params.at("detail_code_2"), "7");
  EXPECT_EQ(e.params.at("extra"), "e");
  EXPECT_EQ(e.params.at("channel"), "2000");
  SetInstallerReportStateProvider(nullptr);
}

TEST(InstallerEventsTest, StageResults) {
  struct Case {
    std::function<void()> send;
    const char* name;
    const char* result;
  };
  std::vector<Case> cases = {
      {[] { ReportStageFailed(3); }, "installer_download_complete", "-1"},
      {[] { ReportStageFailed(6); }, "installer_install_complete", "-1"},
      {[] { ReportStageCanceled(2); }, "installer_download_complete", "-2"},
      {[] { ReportStageCanceled(5); }, "installer_install_complete", "-2"},
      {[] { ReportDownloadComplete(12); }, "installer_download_complete", "0"},
      {[] { ReportInstallComplete(12); }, "installer_install_complete", "0"},
  };
  for (const auto& c : cases) {
    c.send();
    EXPECT_EQ(Last().name, c.name);
    EXPECT_EQ(Last().params.at("result"), c.result);
    EXPECT_EQ(Last().params.at("error_code"), "0");
  }
  ReportLaunchStore(true, "PlayHarbor://client/x");
  EXPECT_EQ(Last().params, (velmars_report::ParamMap{{"result", "1"}, {"protocol", "PlayHarbor://client/x"}}));
}

}  // namespace
