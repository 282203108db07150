// The SDK against the local analytics service: what arrives, with which
// key, and what the service's answers do to the stored requests.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "report/tally_client.h"
#include "report/transport_mgr.h"
#include "support/analytics_service_fixture.h"
#include "support/installer_program.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AnalyticsService;
using testing_support::Sqlite;

class SdkDeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    config_.app_key = "AAAABBBBCCCCDDDD";
    config_.db_path = "C:\\db";
    fs::create_directories(sysroot_.Host("C:\\db"));
  }
  void TearDown() override { TallyClient::UninitSDK(); }
  fs::path DbFile() { return sysroot_.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db"); }
  std::string Rows() { return Sqlite(DbFile(), "SELECT event_code, report_count, running FROM tally_events"); }

  testing_support::TestSysroot sysroot_;
  AnalyticsService service_{&sysroot_};
  TallyConfig config_;
};

TEST_F(SdkDeliveryTest, ReportBeforeInitArrivesWithTheConfiguredKeyAndEveryEventDecodes) {
  TallyClient::Report("before_init", {{"x", "a=b&c|d+e"}}, Tally::kPriorityNormal);
  TallyClient::InitSDK(config_);
  TallyClient::set_common_params({{"biz_id", "PlayHarbor"}});
  TallyClient::Report("after_init", {}, Tally::kPriorityNormal);
  ASSERT_TRUE(service_.WaitForRequests(2, 10s));
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& r : service_.Requests()) {
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["request"]["app_key"], "AAAABBBBCCCCDDDD") << r.dump();
    by_name[r["request"]["events"][0]["name"]] = r["request"]["events"][0];
  }
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["after_init"]["params"]["biz_id"], "PlayHarbor");
  EXPECT_EQ(by_name["before_init"]["params"]["seq"], "0");
  EXPECT_EQ(by_name["after_init"]["params"]["seq"], "1");
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Rows().empty(); }, 5s));  // delivered rows leave the store
}

TEST_F(SdkDeliveryTest, RefusedRequestIsTriedThreeTimesThenWaitsInTheStore) {
  service_.SetReply(AnalyticsService::Verdict(-1));
  TallyClient::InitSDK(config_);
  TallyClient::Report("refused", {}, Tally::kPriorityNormal);
  ASSERT_TRUE(service_.WaitForRequests(3, 10s));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return Rows() == "refused|3|0\n"; }, 5s)) << Rows();
  std::vector<std::string> counts;
  for (const auto& r : service_.Requests()) counts.push_back(r["request"]["events"][0]["params"]["report_count"]);
  EXPECT_EQ(counts, (std::vector<std::string>{"0", "1", "2"}));
}

TEST_F(SdkDeliveryTest, ServiceThatClosesWithoutAnsweringTakesTheRequest) {
  service_.SetReplies({AnalyticsService::Close(), AnalyticsService::Garbage()});
  TallyClient::InitSDK(config_);
  TallyClient::Report("closed", {}, Tally::kPriorityNormal);
  TallyClient::Report("garbled", {}, Tally::kPriorityNormal);
  ASSERT_TRUE(service_.WaitForRequests(2, 10s));
  EXPECT_TRUE(testing_support::WaitUntil([&] { return Rows().empty(); }, 5s)) << Rows();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(service_.Requests().size(), 2u);  // neither was tried again
}

TEST_F(SdkDeliveryTest, StopWithAServiceThatNeverAnswersIsBounded) {
  service_.SetReply(AnalyticsService::Silent(30));
  TallyClient::InitSDK(config_);
  TallyClient::Report("hanging", {}, Tally::kPriorityNormal);
  ASSERT_TRUE(service_.WaitForRequests(1, 10s));
  auto begin = std::chrono::steady_clock::now();
  TallyClient::UninitSDK();
  // The uninit wait, then the upload's own receive time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  EXPECT_EQ(Rows(), "hanging|0|1\n");  // left for the next first process of the key
}

}  // namespace
