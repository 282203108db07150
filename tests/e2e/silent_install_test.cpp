// The installer run silently end to end: component list from the HTTPS
// gateway, packages from nginx, unpacked with the 7-Zip engine, each
// package's Setup.exe run, the product registered, links made and the store
// started.
#include <gtest/gtest.h>

#include "e2e_install_env.h"
#include "support/child_process.h"

namespace e2e {
namespace {

const std::string kBase = "SOFTWARE\\Corvane\\PlayHarbor";

TEST(SilentInstallTest, InstallsTheProductEndToEnd) {
  InstallEnv env;
  env.AddPackage({});
  testing_support::PackageSpec box;
  box.name = "playharbor_box";
  box.type = 2;
  env.AddPackage(box);
  env.StartServers();
  env.Stamp();

  ASSERT_EQ(env.RunSilent({"--engine-type", "1"}), 0) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("request compinfo success"), std::string::npos) << log;
  EXPECT_NE(log.find("download success"), std::string::npos) << log;
  EXPECT_NE(log.find("install success playharbor_main"), std::string::npos) << log;
  EXPECT_NE(log.find("install success playharbor_box"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;

  // Setup.exe of each package, in list order, with the fixed options.
  auto setups = env.StandinLines("Setup.exe.jsonl");
  ASSERT_EQ(setups.size(), 2u);
  const nlohmann::json expected_args = {"--install", "1", "--no-create-desktop-link", "1",
                                        "--no-create-start-menu-link", "1"};
  for (size_t i = 0; i < setups.size(); ++i) {
    nlohmann::json args = setups[i]["argv"];
    args.erase(args.begin());
    EXPECT_EQ(args, expected_args) << setups[i].dump();
  }
  EXPECT_EQ(setups[0]["type"], 1);
  EXPECT_EQ(setups[1]["type"], 2);

  // Registry values of the install stage and the registration.
  EXPECT_FALSE(env.Registry("HKLM", kBase, "InstallPath").empty());
  EXPECT_FALSE(env.Registry("HKLM", kBase, "PlayHarborData").empty());
  EXPECT_EQ(env.Registry("HKCU", kBase + "\\PlayHarborEmulator", "BrandCode"), InstallEnv::Qword(0));
  EXPECT_EQ(env.Registry("HKCU", kBase, "Version"), InstallEnv::Sz(kVersion));
  EXPECT_EQ(env.Registry("HKLM", kBase + "\\Settings\\PlayHarborSettings", "VelmarsAutoStartSwitch"),
            InstallEnv::Qword(1));
  EXPECT_EQ(env.Registry("HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PlayHarbor",
                         "DisplayVersion"),
            InstallEnv::Sz(kVersion));
  EXPECT_EQ(env.Registry("HKLM", kBase, "OemCounter"), InstallEnv::Qword(1));

  // Links, the store, the store status, no downloader leftovers, no rule.
  EXPECT_GE(env.FindFiles(".lnk").size(), 1u);
  auto store = env.StandinLines("PlayHarbor.exe.jsonl");
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return !(store = env.StandinLines("PlayHarbor.exe.jsonl")).empty(); }, 5s));
  const std::string store_args = store[0]["argv"].dump();
  EXPECT_NE(store_args.find("\"--from\",\"1002\""), std::string::npos) << store_args;
  EXPECT_NE(store_args.find("PlayHarbor://client/windowActive"), std::string::npos) << store_args;
  auto states = env.FindFiles("install_states.db");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_NE(InstallEnv::Sql(states[0], "SELECT install_state FROM install_states").find("\"Installed\""),
            std::string::npos);
  EXPECT_TRUE(env.FindFiles(".ranger").empty());
  EXPECT_TRUE(env.FindFiles(".rgindex").empty());
  EXPECT_FALSE(env.FirewallRulePresent());

}

TEST(SilentInstallTest, RunningStoreIsToldOverIpc) {
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  // A store that runs: a process named PlayHarbor.exe listening as the store.
  const fs::path store = env.sysroot().path() / "running" / "PlayHarbor.exe";
  fs::create_directories(store.parent_path());
  fs::copy_file(testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool", store);
  const fs::path packets = env.sysroot().path() / "store-packets.jsonl";
  testing_support::ChildProcess listener(
      {store.string(), "listen", "--as", "40001", "--count", "1", "--timeout-ms", "60000"}, packets.string());
  const std::string tool = (testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string();
  ASSERT_EQ(testing_support::RunProgram({tool, "wait-ready", "--as", "40001", "--timeout-ms", "10000"}), 0);

  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  EXPECT_EQ(listener.Wait(10s), 0);
  std::ifstream in(packets);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("10003"), std::string::npos) << text;
  EXPECT_NE(text.find("PlayHarbor://client/windowActive"), std::string::npos) << text;
  EXPECT_TRUE(env.StandinLines("PlayHarbor.exe.jsonl").empty());  // not started a second time
}

TEST(SilentInstallTest, LargePackageIsDownloadedInSlices) {
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.padding_bytes = 17 << 20;  // above the size the downloader fetches whole
  auto built = env.AddPackage(spec);
  env.StartServers();
  env.Stamp();

  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  auto downloaded = env.FindFiles("playharbor_main.7z");
  ASSERT_EQ(downloaded.size(), 2u);
  for (const auto& file : downloaded) EXPECT_EQ(testing_support::FileMd5Lower(file), built.md5) << file;
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), 1u);
  EXPECT_TRUE(env.FindFiles(".ranger").empty());
  EXPECT_TRUE(env.FindFiles(".rgindex").empty());
}

// The request record carries what start-up wires in: the pre-download
// switch (1 when the store never set it) and the machine id.
TEST(SilentInstallTest, GatewayRequestCarriesTheSwitchAndTheMachineId) {
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();

  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  int client_update_requests = 0;
  for (const auto& request : env.gateway()->Requests()) {
    if (request["path"] != "/v3/zwyz_client_update") continue;
    ++client_update_requests;
    nlohmann::json body = nlohmann::json::parse(testing_support::FakeGateway::Body(request));
    const nlohmann::json& record = body["env_info"];
    EXPECT_EQ(record["is_auto_pre_download"], 1) << record.dump();
    const std::string guid = record["guid"].get<std::string>();
    EXPECT_EQ(guid.size(), 32u) << record.dump();
    EXPECT_EQ(guid, body["guid"]);
  }
  EXPECT_EQ(client_update_requests, 1);
}

}  // namespace
}  // namespace e2e
