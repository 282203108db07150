// A silent install reports its events to the local analytics service: every
// installer event carries the common installer parameters, every event the
// static and volatile parameters with the device id of the device-id
// module, and "env_status" its own seven keys.
#include <gtest/gtest.h>

#include <set>

#include "e2e_install_env.h"
#include "support/analytics_service_fixture.h"
#include "support/report_param_keys.h"

namespace e2e {
namespace {

const std::vector<std::string> kCommonKeys = {
    "appid", "apptype", "channel_id", "build_id", "installer_version", "from_source", "new_install", "exp_id",
    "sdk_product", "engine_type", "brand_code", "disk_strategy", "is_relate_engine", "is_request_envtest",
    "is_show_progress", "from", "is_update"};

const std::set<std::string> kInstallerEvents = {"installer_stage", "installer_download_complete",
                                                "installer_install_complete", "installer_launch_store",
                                                "installer_install_start", "installer_download_start",
                                                "installer_request_start", "common_action"};

// Each event once: one whose reply was lost is sent again under its log id.
std::vector<nlohmann::json> Events(const testing_support::AnalyticsService& service) {
  std::vector<nlohmann::json> events;
  std::set<std::string> seen;
  for (const auto& r : service.Requests()) {
    // Requests the service refused are skipped, so their events count only if they come again in
    // an accepted request.
    if (!r.value("ok", false)) continue;
    for (const auto& e : r["request"]["events"]) {
      // insert(...).second is false for a log id already seen, so the first accepted copy is kept
      // in arrival order. Events that lack a log_id all fall back to the same default key, so only
      // the first of them counts.
      if (seen.insert(e["params"].value("log_id", "")).second) events.push_back(e);
    }
  }
  return events;
}

// What the service received, for a failure's message.
std::string Received(const testing_support::AnalyticsService& service) {
  std::string text;
  for (const auto& r : service.Requests()) {
    if (!r.value("ok", false)) {
      // A refused request shows up as its error in brackets, so a failure's message can tell
      // refusals apart from events never sent.
      text += "[refused: " + r.value("error", std::string()) + "] ";
      continue;
    }
    for (const auto& e : r["request"]["events"]) text += e["name"].get<std::string>() + " ";
  }
  return text;
}

size_t Count(const std::vector<nlohmann::json>& events, const std::string& name) {
  size_t n = 0;
  // Comparing the json name with a string gives a bool, which adds 0 or 1.
  for (const auto& e : events) n += e["name"] == name;
  return n;
}

TEST(TelemetryEventsTest, SilentInstallReportsItsEventsWithTheirParameters) {
  InstallEnv env;
  testing_support::AnalyticsService service(&env.sysroot());
  env.AddPackage({});
  env.StartServers();
  env.Stamp({{"channel_id", kChannel}, {"display_name", "Game"}, {"app_id", "com.example.game"},
             {"build_id", 314}});
  // The device-id module beside the installer.
  fs::copy_file(testing_support::BuildDir() / "tests/tools/nivra_standin/nivra.dll",
                env.sysroot().path() / "nivra.dll");
  fs::permissions(env.sysroot().path() / "nivra.dll", fs::perms(0644));
  env.sysroot().WriteFile("standins/nivra.json", R"({"id":"nv-standin-0042"})");

  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  auto next_run = env.SendAnalyticsLeftovers();
  std::vector<nlohmann::json> events;
  // The loop polls until all four counts hold or 60 s pass. installer_stage only needs to reach 6
  // here, so an extra stage event fails the exact count at the end rather than this wait.
  ASSERT_TRUE(InstallEnv::WaitFor(
      [&] {
        events = Events(service);
        return Count(events, "env_status") == 1 && Count(events, "installer_install_complete") == 1 &&
               Count(events, "installer_stage") >= 6 && Count(events, "installer_launch_store") == 1;
      },
      60s))
      << Received(service) << "\n" << env.Log();
  // Every request must carry the analytics key, including refused ones.
  for (const auto& r : service.Requests()) EXPECT_EQ(r["request"]["app_key"], kAnalyticsKey);

  size_t installer_events = 0;
  for (const auto& e : events) {
    const std::string name = e["name"];
    const nlohmann::json& p = e["params"];
    // The HTTP layer's request reports come in without the SDK's
    // parameters; they are checked elsewhere.
    if (name == "cgi_monitor") continue;
    for (const auto& key : testing_support::kStaticReportKeys) EXPECT_TRUE(p.contains(key)) << name << " lacks " << key;
    for (const auto& key : testing_support::kVolatileReportKeys) EXPECT_TRUE(p.contains(key)) << name << " lacks " << key;
    EXPECT_EQ(p.value("nv36", ""), "nv-standin-0042") << name;
    EXPECT_EQ(p.value("biz_id", ""), "PlayHarbor");
    EXPECT_EQ(p.value("region", ""), "CN");
    // env_status has its own seven keys instead of the installer's common ones. appid and
    // channel_id must be absent, and continue skips the installer checks.
    if (name == "env_status") {
      for (const char* key : {"source", "hyperv_state", "vt_state", "vt_support", "ept_state", "base_board_vendor",
                              "exit_code"}) {
        EXPECT_TRUE(p.contains(key)) << key;
      }
      EXPECT_EQ(p["source"], "PlayHarborInstaller.exe");
      EXPECT_FALSE(p.contains("appid"));
      EXPECT_FALSE(p.contains("channel_id"));
      continue;
    }
    // Events that are neither env_status nor installer events get only the shared checks above.
    if (!kInstallerEvents.count(name)) continue;
    ++installer_events;
    for (const auto& key : kCommonKeys) EXPECT_TRUE(p.contains(key)) << name << " lacks " << key;
    EXPECT_EQ(p.value("appid", ""), "com.example.game") << name;
    EXPECT_EQ(p.value("channel_id", ""), std::to_string(kChannel)) << name;
    // Values arrive as strings, so the build_id stamped as the number 314 must read "314".
    EXPECT_EQ(p.value("build_id", ""), "314") << name;
    EXPECT_EQ(p.value("new_install", ""), "1") << name;
    EXPECT_EQ(p.value("brand_code", ""), "0") << name;
    EXPECT_EQ(p.value("disk_strategy", ""), "-1") << name;
    EXPECT_EQ(p.value("is_update", ""), "0") << name;
  }
  EXPECT_GE(installer_events, 6u);
  EXPECT_EQ(Count(events, "installer_stage"), 4u + 2u);  // stage 0 begin/end, 1 and 3 begin/end
}

}  // namespace
}  // namespace e2e
