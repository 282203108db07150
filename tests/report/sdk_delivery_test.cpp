// The SDK against the local analytics service: what arrives, with which
// key, and what the service's answers do to the stored requests.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/special_folders.h"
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

// TallyClient is used through static calls, so TearDown stops the SDK after every test, even one
// that failed early. `service_` is the local analytics service the SDK uploads to, built on the
// same system root.
class SdkDeliveryTest : public testing::Test {
 protected:
  void SetUp() override {
    config_.app_key = "AAAABBBBCCCCDDDD";
    config_.db_path = "C:\\db";
    fs::create_directories(sysroot_.Host("C:\\db"));
  }
  void TearDown() override { TallyClient::UninitSDK(); }
  fs::path DbFile() { return sysroot_.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db"); }
  // Gives one "code|count|running" line per stored row; it is empty once every row has been
  // delivered and deleted.
  std::string Rows() { return Sqlite(DbFile(), "SELECT event_code, report_count, running FROM tally_events"); }

  testing_support::TestSysroot sysroot_;
  AnalyticsService service_{&sysroot_};
  TallyConfig config_;
};

// A report made before InitSDK is kept and later sent with the configured key. Its value contains
// =, &, | and +, and must still decode. The seq params follow report order (0, then 1), and common
// params set after init reach the later event.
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

// A verdict of -1 refuses each upload. The event is sent three times, with report_count 0, 1 and
// 2, then left in the store with count 3 and not in flight.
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

// A connection closed without an answer and a garbled answer both end the request: the rows are
// deleted, and no further request arrives within 500 ms.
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

// The service holds its answer for 30 s, yet UninitSDK must return within 8 s.
TEST_F(SdkDeliveryTest, StopWithAServiceThatNeverAnswersIsBounded) {
  service_.SetReply(AnalyticsService::Silent(30));
  TallyClient::InitSDK(config_);
  TallyClient::Report("hanging", {}, Tally::kPriorityNormal);
  ASSERT_TRUE(service_.WaitForRequests(1, 10s));
  auto begin = std::chrono::steady_clock::now();
  TallyClient::UninitSDK();
  // The uninit wait, then the upload's own receive time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 8s);
  // The timed-out attempt reached the store: counted, and the row freed
  // for any process of the key.
  EXPECT_EQ(Rows(), "hanging|1|0\n");
}

// Events reported before the SDK is set up take their "A100" from the
// counter file once it is known, ahead of every later event, and carry the
// stored "A88".
TEST_F(SdkDeliveryTest, EventsBeforeInitAreNumberedFromTheCounterFileInReportOrder) {
  // The counter file starts at logid=41, so the two early events and then the late one get A100
  // 42, 43 and 44, and the file ends at 44. Every event carries the stored timestamp as A88.
  std::string roaming = platform::SpecialFolderPath(platform::Folder::kRoamingAppData);
  fs::path tally_ini = sysroot_.Host(roaming + "\\Corvane\\TallyConfig\\AAAABBBBCCCCDDDD.ini");
  fs::path tl_ini = sysroot_.Host(roaming + "\\Corvane\\TlConfig\\AAAABBBBCCCCDDDD.ini");
  fs::create_directories(tally_ini.parent_path());
  fs::create_directories(tl_ini.parent_path());
  // Written in binary with CRLF line ends, so the final byte-for-byte comparison sees the store's
  // own line ends.
  std::ofstream(tally_ini, std::ios::binary) << "[report_tests]\r\nlogid=41\r\n";
  std::ofstream(tl_ini, std::ios::binary) << "[seq_time]\r\ntimestamp=1765000000123\r\n";

  TallyClient::Report("early", {{"n", "0"}}, Tally::kPriorityNormal);
  TallyClient::Report("early", {{"n", "1"}}, Tally::kPriorityNormal);
  TallyClient::InitSDK(config_);
  TallyClient::Report("late", {{"n", "2"}}, Tally::kPriorityNormal);
  ASSERT_TRUE(service_.WaitForRequests(3, 10s));

  std::map<std::string, nlohmann::json> by_n;
  for (const auto& r : service_.Requests()) {
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const auto& params = r["request"]["events"][0]["params"];
    by_n[params["n"].get<std::string>()] = params;
  }
  ASSERT_EQ(by_n.size(), 3u);
  for (int n = 0; n < 3; ++n) {
    const auto& params = by_n[std::to_string(n)];
    EXPECT_EQ(params["A100"], std::to_string(42 + n)) << params.dump();
    EXPECT_EQ(params["A88"], "1765000000123") << params.dump();
  }
  std::ifstream in(tally_ini, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "[report_tests]\r\nlogid=44\r\n");
}

// Reports on other threads while the SDK is being set up: each one reads
// one whole configuration and parameter set, and every event arrives once.
TEST_F(SdkDeliveryTest, ReportsRacingTheSetUpAllArriveOnce) {
  // Four threads report ten events each once `go` is set, which happens just before InitSDK, so
  // their reports overlap the set-up.
  constexpr int kThreads = 4, kEach = 10;
  std::atomic<bool> go{false};
  std::vector<std::thread> reporters;
  for (int t = 0; t < kThreads; ++t) {
    reporters.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        TallyClient::Report("racing", {{"n", std::to_string(t * kEach + i)}}, Tally::kPriorityNormal);
      }
    });
  }
  go.store(true);
  TallyClient::InitSDK(config_);
  TallyClient::set_common_params({{"biz_id", "PlayHarbor"}});
  TallyClient::set_common_param_getters({{"volatile", [] { return std::string("v"); }}});
  for (auto& t : reporters) t.join();
  ASSERT_TRUE(service_.WaitForRequests(kThreads * kEach, 20s));
  // The pause gives any duplicate upload time to arrive before counting.
  std::this_thread::sleep_for(500ms);
  std::multiset<std::string> numbers;
  std::set<std::string> counters;
  for (const auto& r : service_.Requests()) {
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["request"]["app_key"], "AAAABBBBCCCCDDDD");
    const auto& params = r["request"]["events"][0]["params"];
    numbers.insert(params["n"].get<std::string>());
    counters.insert(params["A100"].get<std::string>());
  }
  // 40 arrivals with 40 distinct n values mean no event was lost or repeated; 40 distinct A100
  // values mean no counter value was reused.
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), numbers.size());
  EXPECT_EQ(counters.size(), numbers.size());  // distinct "A100" values
}

}  // namespace
