// How a silent run ends when a piece of the road fails: each failure gives
// its exit code and its log line, and a first install leaves no product key.
#include <gtest/gtest.h>

#include <functional>

#include "e2e_install_env.h"

namespace e2e {
namespace {

// One row of the failure table: the name labels the instantiated test, and the run must end with
// exit_code and print log_line somewhere in its log.
struct FailureCase {
  std::string name;
  // Prepares the machine (packages, servers) before the run.
  std::function<void(InstallEnv&)> prepare;
  int exit_code;
  std::string log_line;
};

// Lets gtest print a failing parameter by its name instead of dumping the struct's bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// Adds the package, then starts the servers with it; edit gets the gateway's reply to change
// before it is served, so one field can be broken while the rest stays sound.
void MainPackageAndServers(InstallEnv& env, const testing_support::PackageSpec& spec,
                           const std::function<void(nlohmann::json&)>& edit = {}) {
  env.AddPackage(spec);
  env.StartServers(edit);
}

testing_support::PackageSpec MainSpec() { return testing_support::PackageSpec(); }

// The expected codes group by where the run stops: 6 for a gateway reply it refuses, 1 for no
// answer, 2 for the download, 7 for the checksum, 5 for extraction, 9 for a missing key file, 3
// for Setup.
std::vector<FailureCase> FailureCases() {
  std::vector<FailureCase> cases;
  cases.push_back({"GatewayCodeNotZero",
                   [](InstallEnv& env) {
                     MainPackageAndServers(env, MainSpec(), [](nlohmann::json& reply) { reply["code"] = 1001; });
                   },
                   6, "request compinfo fail"});
  cases.push_back({"GatewayWithoutComponents",
                   [](InstallEnv& env) {
                     MainPackageAndServers(env, MainSpec(), [](nlohmann::json& reply) {
                       reply["data"]["components"] = nlohmann::json::array();
                     });
                   },
                   6, "request compinfo fail"});
  // The settings are merged after the servers start, so these hosts replace the gateway's address;
  // both hosts are set so neither of them reaches a server.
  cases.push_back({"GatewayUnreachable",
                   [](InstallEnv& env) {
                     MainPackageAndServers(env, MainSpec());
                     // Point the gateway at a port nothing listens on.
                     const std::string host = "127.0.0.1:" + std::to_string(testing_support::FreePort());
                     env.sysroot().MergeJson("settings.json", {{"gateway_host", host}, {"gateway_test_host", host}});
                   },
                   1, "winhttp post error"});
  cases.push_back({"WrongMd5",
                   [](InstallEnv& env) {
                     MainPackageAndServers(env, MainSpec(), [](nlohmann::json& reply) {
                       // A well-formed 32-digit digest that differs from the package's, so the
                       // download finishes and only the comparison fails (code 7).
                       reply["data"]["components"][0]["md5"] = "0123456789abcdef0123456789abcdef";
                     });
                   },
                   7, "compare md5 fail"});
  // Appending to the served URL leaves the gateway reply valid but names a file the package server
  // does not have.
  cases.push_back({"PackageMissingOnServer",
                   [](InstallEnv& env) {
                     MainPackageAndServers(env, MainSpec(), [](nlohmann::json& reply) {
                       std::string url = reply["data"]["components"][0]["url"];
                       reply["data"]["components"][0]["url"] = url + ".missing";
                     });
                   },
                   2, "winhttp download error"});
  cases.push_back({"PackageWithoutKeyFile",
                   [](InstallEnv& env) {
                     auto spec = MainSpec();
                     spec.omit_key_file = true;
                     MainPackageAndServers(env, spec);
                   },
                   9, "file not found"});
  cases.push_back({"TruncatedArchive",
                   [](InstallEnv& env) {
                     auto spec = MainSpec();
                     spec.truncate = true;
                     MainPackageAndServers(env, spec);
                   },
                   5, "extract file fail"});
  cases.push_back({"SetupExitsNonZero",
                   [](InstallEnv& env) {
                     auto spec = MainSpec();
                     spec.setup_exit_code = 5;
                     MainPackageAndServers(env, spec);
                   },
                   3, "execute setup fail, code: 5"});
  // A name that climbs out with ".." and backslashes must be refused at the gateway step (6),
  // which the checks for "evil" files below confirm left nothing on disk.
  cases.push_back({"ComponentNameWithSeparator",
                   [](InstallEnv& env) {
                     MainPackageAndServers(env, MainSpec(), [](nlohmann::json& reply) {
                       reply["data"]["components"][0]["name"] = "..\\..\\evil";
                     });
                   },
                   6, "invalid component name"});
  return cases;
}

class InstallFailureTest : public ::testing::TestWithParam<FailureCase> {};

// Each case gets a fresh InstallEnv; prepare must run before Stamp, and the post-run checks hold
// for every row because each is a failed first install.
TEST_P(InstallFailureTest, EndsWithItsCodeAndLogLine) {
  const FailureCase& c = GetParam();
  InstallEnv env;
  c.prepare(env);
  env.Stamp();
  EXPECT_EQ(env.RunSilent(), c.exit_code) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  // A failed first install removes the product key (only its channel
  // values, written again at start-up, may come back later).
  EXPECT_TRUE(env.Registry("HKLM", "SOFTWARE\\Corvane\\PlayHarbor", "InstallPath").empty());
  EXPECT_TRUE(env.Registry("HKCU", "SOFTWARE\\Corvane\\PlayHarbor", "Version").empty());
  EXPECT_TRUE(env.StandinLines("PlayHarbor.exe.jsonl").empty());
  EXPECT_FALSE(env.FirewallRulePresent());
  // Nothing was written under a name the gateway made up.
  EXPECT_TRUE(env.FindFiles("evil.7z").empty());
  EXPECT_TRUE(env.FindFiles("evil").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, InstallFailureTest, ::testing::ValuesIn(FailureCases()),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

// The box package (type 2) is truncated, while the main package is sound: the box's extraction is
// tried three times and the run ends with 5, yet the main client was installed first.
TEST(InstallEngineBoxTest, DamagedEngineBoxIsTriedThreeTimes) {
  InstallEnv env;
  env.AddPackage(MainSpec());
  testing_support::PackageSpec box;
  box.name = "playharbor_box";
  box.type = 2;
  box.truncate = true;
  env.AddPackage(box);
  env.StartServers();
  env.Stamp();
  EXPECT_EQ(env.RunSilent({"--engine-type", "1"}), 5) << env.Log();
  const std::string log = env.Log();
  size_t failures = 0;
  // Searching again from at + 1 counts each occurrence once, so three tries give exactly 3 even
  // when lines repeat the phrase.
  for (size_t at = log.find("extract file fail"); at != std::string::npos; at = log.find("extract file fail", at + 1)) {
    ++failures;
  }
  EXPECT_EQ(failures, 3u) << log;
  EXPECT_NE(log.find("install success playharbor_main"), std::string::npos) << log;
  // Only the main client runs Setup; the damaged box never reaches one.
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), 1u);  // the main client's only
}

// The package holds one entry whose path leaves the component folder; extraction must reject the
// whole archive with code 5 before Setup runs, and escaped.txt must not exist anywhere searched.
TEST(InstallEscapeTest, ArchiveEntryCannotLeaveItsComponentFolder) {
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.escaping_entry = true;  // an entry named "../../escaped.txt"
  env.AddPackage(spec);
  env.StartServers();
  env.Stamp();
  // The archive is refused whole: nothing of it is written anywhere.
  EXPECT_EQ(env.RunSilent(), 5) << env.Log();
  EXPECT_NE(env.Log().find("extract file fail"), std::string::npos) << env.Log();
  EXPECT_TRUE(env.FindFiles("escaped.txt").empty());
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
}

}  // namespace
}  // namespace e2e
