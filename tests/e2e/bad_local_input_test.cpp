// Whole silent runs over bad local input: JSON nested far too deep on the
// command line or in the appended block, and machine files that cannot be
// used. Every run ends by itself, never by a signal: deep JSON is refused
// with the configuration's failure lines and the install goes on with what
// is left; a bad settings.json, facts.json or drives.json refuses the
// machine with exit 101 and a reason on stderr before anything is done.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e_install_env.h"
#include "support/child_process.h"

namespace e2e {
namespace {

std::string DeepArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

struct BadInputCase {
  std::string name;
  // Machine files written after the servers started.
  std::function<void(InstallEnv&)> prepare;
  // The appended block's JSON text; nullopt: the usual block.
  std::optional<std::string> block;
  std::vector<std::string> args;
  int exit_code;
  std::vector<std::string> log_lines;  // every one in the product log
  std::string stderr_text;             // on stderr ("" for none checked)
};

void PrintTo(const BadInputCase& c, std::ostream* os) { *os << c.name; }

class BadLocalInputTest : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadLocalInputTest, RunEndsByItselfWithItsReason) {
  const BadInputCase& c = GetParam();
  InstallEnv env;
  env.AddPackage({});
  env.StartServers();
  if (c.prepare) c.prepare(env);
  if (c.block) {
    env.StampText(*c.block);
  } else {
    env.Stamp();
  }

  const fs::path output = env.sysroot().path() / "output.txt";
  std::vector<std::string> argv = {env.program(), "--mode", "2"};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  testing_support::ChildProcess run(argv, output.string());
  ASSERT_TRUE(run.started());
  // -1 would be a signal (or no end within the limit).
  EXPECT_EQ(run.Wait(std::chrono::seconds(90)), c.exit_code);

  std::ifstream in(output);
  const std::string printed((std::istreambuf_iterator<char>(in)), {});
  const std::string log = env.Log();
  for (const std::string& line : c.log_lines) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log.substr(0, 4000);
  }
  if (!c.stderr_text.empty()) {
    EXPECT_NE(printed.find(c.stderr_text), std::string::npos) << printed;
    // Refused before anything ran: not even a log.
    EXPECT_EQ(log, "");
    EXPECT_TRUE(env.Registry("HKCU", "SOFTWARE\\Corvane\\PlayHarbor", "Version").empty());
  }
}

std::vector<BadInputCase> BadInputCases() {
  std::vector<BadInputCase> cases;
  // The block's channel and name still apply; the option is dropped.
  cases.push_back({"DeepFromSource", {}, std::nullopt, {"--from-source", R"({"app_id":)" + DeepArrays(60000) + "}"},
                   0, {"merge install json failed", "install_task exit, success"}, ""});
  // The block is refused as a whole: its failure line, then the defaults.
  cases.push_back({"DeepAppendedBlock", {}, R"({"channel_id":2077,"x":)" + DeepArrays(200000) + "}", {}, 0,
                   {"parse install json failed", "nesting deeper than 64 levels", "install source after merge: null",
                    "install_task exit, success"},
                   ""});
  cases.push_back({"SettingsThatDoNotParse",
                   [](InstallEnv& env) { env.sysroot().WriteFile("settings.json", R"({"timing_scale": 0.01,)"); },
                   std::nullopt, {}, 101, {}, "settings.json is not valid JSON"});
  cases.push_back({"HostOfTheWrongType",
                   [](InstallEnv& env) { env.sysroot().MergeJson("settings.json", {{"gateway_host", 8443}}); },
                   std::nullopt, {}, 101, {}, "the key \"gateway_host\" of "});
  cases.push_back({"FactOfTheWrongType",
                   [](InstallEnv& env) { env.sysroot().WriteJson("facts.json", {{"elevated", "yes"}}); },
                   std::nullopt, {}, 101, {}, "facts.json must be true or false, not a string"});
  cases.push_back({"DriveOfTheWrongType",
                   [](InstallEnv& env) { env.sysroot().WriteJson("drives.json", {{"D", {{"free", "lots"}}}}); },
                   std::nullopt, {}, 101, {}, "the key \"D.free\" of "});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Table, BadLocalInputTest, ::testing::ValuesIn(BadInputCases()),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
