// The request store on a full disk: its COMMITs fail. The SDK must lose no
// event and send none twice. The disk is made full for this process by a
// file-size limit at the size the store's write-ahead log has.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <map>
#include <thread>

#include "report/tally_client.h"
#include "support/analytics_service_fixture.h"
#include "support/installer_program.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AnalyticsService;
using testing_support::Sqlite;
using testing_support::WaitUntil;

class FullStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead
    config_.app_key = "AAAABBBBCCCCDDDD";
    config_.db_path = "C:\\db";
    fs::create_directories(sysroot_.Host("C:\\db"));
  }
  void TearDown() override {
    FreeDisk();
    TallyClient::UninitSDK();
  }

  fs::path DbFile() { return sysroot_.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db"); }
  std::string Rows() { return Sqlite(DbFile(), "SELECT json_extract(event_content, '$.n'), report_count, running "
                                               "FROM tally_events ORDER BY id"); }

  // No file of this process grows any more.
  void FillDisk() {
    std::error_code ec;
    auto wal = fs::file_size(fs::path(DbFile().string() + "-wal"), ec);
    ::rlimit limit{ec ? 0 : static_cast<rlim_t>(wal), RLIM_INFINITY};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void FreeDisk() {
    ::rlimit limit{RLIM_INFINITY, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }

  void Report(int events) {
    for (int n = 0; n < events; ++n) {
      TallyClient::Report("full_store", {{"n", std::to_string(n)}}, Tally::kPriorityNormal);
    }
  }

  // Per event number: how often the service accepted it and how often it
  // refused it (the first three attempts of each).
  struct Arrivals {
    std::map<std::string, int> accepted, refused;
  };
  Arrivals Count() {
    Arrivals a;
    for (const auto& r : service_.Requests()) {
      EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
      const auto& params = r["request"]["events"][0]["params"];
      ++(params["report_count"] == "3" ? a.accepted : a.refused)[params["n"].get<std::string>()];
    }
    return a;
  }

  testing_support::TestSysroot sysroot_;
  AnalyticsService service_{&sysroot_};
  TallyConfig config_;
};

// Events refused three times go back to the store, which cannot take them:
// they stay in memory, are written once the disk has room, and are then
// loaded and delivered once.
TEST_F(FullStoreTest, RowsThatDidNotCommitAreWrittenLaterAndSentOnce) {
  constexpr int kEvents = 5;
  std::vector<nlohmann::json> replies(3 * kEvents, AnalyticsService::Verdict(-1));
  replies.push_back(AnalyticsService::Verdict(0));
  service_.SetReplies(replies);
  TallyClient::InitSDK(config_);
  FillDisk();
  Report(kEvents);
  ASSERT_TRUE(service_.WaitForRequests(3 * kEvents, 20s));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(Rows(), "");  // nothing committed, no id kept for a row that is not there

  FreeDisk();
  ASSERT_TRUE(service_.WaitForRequests(4 * kEvents, 30s)) << Rows();
  ASSERT_TRUE(WaitUntil([&] { return Rows().empty(); }, 10s)) << Rows();
  std::this_thread::sleep_for(6s);  // one more reload of the store: nothing left to send
  Arrivals a = Count();
  EXPECT_EQ(service_.Requests().size(), 4u * kEvents);
  ASSERT_EQ(a.accepted.size(), static_cast<size_t>(kEvents));
  for (const auto& [n, count] : a.accepted) EXPECT_EQ(count, 1) << n;
  for (const auto& [n, count] : a.refused) EXPECT_EQ(count, 3) << n;
}

// Delivered events whose deletion does not commit keep their rows, marked
// in flight, until the disk has room; then the rows go and nothing is left
// for a later process to send again.
TEST_F(FullStoreTest, DeletionsThatDidNotCommitAreDoneLater) {
  constexpr int kEvents = 6;
  service_.SetReply(AnalyticsService::Silent(1));  // delivered after a second
  TallyClient::InitSDK(config_);
  Report(kEvents);
  ASSERT_TRUE(WaitUntil([&] { return Sqlite(DbFile(), "SELECT count(*) FROM tally_events") == "6\n"; }, 10s));
  FillDisk();
  ASSERT_TRUE(service_.WaitForRequests(kEvents, 20s));
  std::this_thread::sleep_for(2500ms);  // every upload has ended
  EXPECT_EQ(Sqlite(DbFile(), "SELECT count(*) FROM tally_events WHERE running = 1"), "6\n");

  FreeDisk();
  ASSERT_TRUE(WaitUntil([&] { return Rows().empty(); }, 10s)) << Rows();
  TallyClient::UninitSDK();
  EXPECT_EQ(Rows(), "");
  std::map<std::string, int> arrivals;
  for (const auto& r : service_.Requests()) ++arrivals[r["request"]["events"][0]["params"]["n"].get<std::string>()];
  EXPECT_EQ(arrivals.size(), static_cast<size_t>(kEvents));
  for (const auto& [n, count] : arrivals) EXPECT_EQ(count, 1) << n;
}

}  // namespace
