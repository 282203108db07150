// The installer's analytics events end to end: reported during a silent
// install, kept in the request store, delivered to a local analytics
// service, and not lost when the installer is killed.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <vector>

#include "e2e_install_env.h"
#include "support/analytics_service_fixture.h"

namespace e2e {
namespace {

std::multiset<std::string> EventNames(const std::vector<nlohmann::json>& requests) {
  std::multiset<std::string> names;
  for (const auto& r : requests) {
    for (const auto& e : r["request"]["events"]) names.insert(e["name"].get<std::string>());
  }
  return names;
}

// Rows left in the installer's store.
std::string StoredRows(const fs::path& store) { return InstallEnv::Sql(store, "SELECT count(*) FROM tally_events"); }

// Waits until every event of the runs so far has reached the service and
// left the store. A run gives its last uploads a second; what it left is
// sent by the next program of the key.
bool AllArrived(const InstallEnv& env) {
  const fs::path store = env.AnalyticsStore();
  if (store.empty()) return false;
  auto next_run = env.SendAnalyticsLeftovers();
  return InstallEnv::WaitFor([&] { return StoredRows(store) == "0"; });
}

std::set<std::string> LogIds(const std::vector<nlohmann::json>& requests) {
  std::set<std::string> ids;
  for (const auto& r : requests) {
    for (const auto& e : r["request"]["events"]) ids.insert(e["params"].value("log_id", ""));
  }
  return ids;
}

TEST(AnalyticsDeliveryTest, SilentInstallEventsArriveWithTheInstallersKey) {
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  ASSERT_TRUE(AllArrived(env));  // every event reaches the service and then leaves the store

  testing_support::AnalyticsService& service = env.analytics();
  ASSERT_TRUE(service.WaitForRequests(2, 10s));
  auto requests = service.Requests();
  for (const auto& r : requests) {
    EXPECT_TRUE(r["ok"].get<bool>()) << r.dump();
    EXPECT_EQ(r["request"]["app_key"], kAnalyticsKey) << r.dump();
    ASSERT_EQ(r["request"]["events"].size(), 1u);
    const auto& params = r["request"]["events"][0]["params"];
    EXPECT_EQ(params["event_code"], r["request"]["events"][0]["name"]);
    EXPECT_EQ(params["platform"], "win");
    EXPECT_EQ(params["A67"], "PlayHarborInstaller.exe");
    EXPECT_EQ(params["A3"].get<std::string>().size(), 32u);
  }
  auto names = EventNames(requests);
  int run_stages = 0;  // the begin and the end of the run
  for (const auto& r : requests) {
    const auto& e = r["request"]["events"][0];
    if (e["name"] == "installer_stage" && e["params"].value("state", "") == "0") ++run_stages;
  }
  EXPECT_EQ(run_stages, 2);
  EXPECT_GE(names.count("cgi_monitor"), 1u);
  EXPECT_GE(names.count("installer_launch_store"), 1u);
}

// The per-program counter "A100" goes on across runs of one machine, the
// events reported before the SDK was set up included: every event of the
// second run counts above every event of the first. "A88" is the stored
// sequence timestamp in both.
TEST(AnalyticsDeliveryTest, SecondRunCountsOnFromTheFirst) {
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  testing_support::AnalyticsService& service = env.analytics();
  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  ASSERT_TRUE(AllArrived(env));
  const size_t first_run = service.Requests().size();
  // The stand-in package leaves the store client's UI library out, so the
  // second run repairs a half-installed product (and fails at that); it
  // reports its events all the same.
  ASSERT_GE(env.RunSilent(), 0) << env.Log();
  ASSERT_TRUE(AllArrived(env));

  std::vector<long long> first, second;
  auto requests = service.Requests();
  for (size_t i = 0; i < requests.size(); ++i) {
    const auto& params = requests[i]["request"]["events"][0]["params"];
    (i < first_run ? first : second).push_back(std::stoll(params["A100"].get<std::string>()));
    EXPECT_EQ(params["A88"], "0") << params.dump();
  }
  ASSERT_FALSE(first.empty());
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(*std::min_element(first.begin(), first.end()), 1);
  EXPECT_EQ(std::set<long long>(first.begin(), first.end()).size(), first.size());
  EXPECT_EQ(std::set<long long>(second.begin(), second.end()).size(), second.size());
  EXPECT_GT(*std::min_element(second.begin(), second.end()), *std::max_element(first.begin(), first.end()));

  auto ini_files = env.FindFiles(std::string(kAnalyticsKey) + ".ini");
  ASSERT_EQ(ini_files.size(), 2u);  // TallyConfig and TlConfig
  for (const auto& file : ini_files) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (file.parent_path().filename() == "TlConfig") {
      EXPECT_EQ(text, "[seq_time]\r\ntimestamp=0\r\n");
    } else {
      EXPECT_NE(text.find("[PlayHarborInstaller.exe]\r\nlogid="), std::string::npos) << text;
    }
  }
}

TEST(AnalyticsDeliveryTest, EventsStoredBeforeAKillReachTheServiceInTheNextRun) {
  InstallEnv env;
  env.AddPackage({});
  env.StartServers({}, "64k");  // a slow download keeps the installer running
  env.Stamp();
  testing_support::AnalyticsService& service = env.analytics();
  service.SetReply(testing_support::AnalyticsService::Silent(30));  // uploads hang: requests stay in flight

  pid_t pid = env.Spawn({"--mode", "2"});
  fs::path store;
  ASSERT_TRUE(InstallEnv::WaitFor(
      [&] {
        store = env.AnalyticsStore();
        return !store.empty() && std::stoi("0" + StoredRows(store)) >= 3;
      },
      30s));
  std::string stored = InstallEnv::Sql(store, "SELECT json_extract(event_content, '$.log_id') FROM tally_events");
  ::kill(pid, SIGKILL);
  InstallEnv::WaitExit(pid, 10s);
  std::set<std::string> expected;
  std::istringstream lines(stored);
  for (std::string id; std::getline(lines, id);) expected.insert(id);
  ASSERT_GE(expected.size(), 3u);

  // A new run of the SDK on this machine with the installer's key and store.
  service.SetReply(testing_support::AnalyticsService::Verdict(0));
  auto next = env.SendAnalyticsLeftovers();
  ASSERT_NE(next, nullptr);
  ASSERT_TRUE(InstallEnv::WaitFor(
      [&] {
        std::set<std::string> got = LogIds(service.Requests());
        for (const auto& id : expected) {
          if (!got.count(id)) return false;
        }
        return true;
      },
      60s))
      << "stored before the kill: " << stored;
  EXPECT_TRUE(InstallEnv::WaitFor([&] { return StoredRows(store) == "0"; }, 20s));
}

}  // namespace
}  // namespace e2e
