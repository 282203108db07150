// Two programs with the same analytics app key share one request store.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/analytics_service_fixture.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::AnalyticsService;
using testing_support::TestSysroot;

const char kKey[] = "AAAABBBBCCCCDDDD";

std::string Tool() { return (testing_support::BuildDir() / "tests/tools/tally_tool/tally_tool").string(); }

TEST(SharedStoreTest, TwoProcessesOfOneKeyLoseNoEvent) {
  TestSysroot sysroot;
  AnalyticsService service(&sysroot);
  // The service refuses the first requests, so rows of both processes go
  // back to the shared store and are picked up again by one of them.
  std::vector<nlohmann::json> replies(12, AnalyticsService::Verdict(-1));
  replies.push_back(AnalyticsService::Verdict(0));
  service.SetReplies(replies);
  fs::create_directories(sysroot.Host("C:\\db"));

  auto run = [&](const std::string& tag) {
    return testing_support::RunProgram(
        {Tool(), "--key", kKey, "--db", "C:\\db", "--events", "20", "--tag", tag, "--wait-ms", "12000",
         "--uninit-ms", "3000"});
  };
  int a = -1, b = -1;
  std::thread first([&] { a = run("a"); });
  std::thread second([&] { b = run("b"); });
  first.join();
  second.join();
  ASSERT_EQ(a, 0);
  ASSERT_EQ(b, 0);

  std::set<std::string> delivered;
  for (const auto& r : service.Requests()) {
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const auto& p = r["request"]["events"][0]["params"];
    if (r["reply_mode"] == "verdict" && r.value("verdict", 0) == -1) continue;
    delivered.insert(p["tag"].get<std::string>() + p["n"].get<std::string>());
  }
  std::string rows = testing_support::Sqlite(sysroot.Host("C:\\db\\zq_AAAABBBBCCCCDDDD_0e.db"),
                                             "SELECT json_extract(event_content,'$.tag') || "
                                             "json_extract(event_content,'$.n') FROM tally_events");
  std::set<std::string> all = delivered;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) all.insert(line);
  EXPECT_EQ(all.size(), 40u) << "delivered " << delivered.size() << ", still stored:\n" << rows;
}

}  // namespace
