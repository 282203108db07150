/*
 * These tests cover CmdParser with the installer's registered options, and GConfig::ParseCmd,
 * which maps those options onto config fields. The parser takes an argv vector whose first entry
 * is the program name. It keeps the last valid value of a repeated option and refuses malformed
 * numbers without stopping. Problems are collected as text in errors(). The ParseCmd cases start
 * from a fresh GConfig with a preset download directory, so each check sees only what its own
 * arguments changed.
 */
#include <gtest/gtest.h>

#include "global_config/command_line.h"
#include "global_config/g_config.h"

namespace {

// Puts a program name in front, because the parser receives argv in its usual form with the
// program as the first entry.
std::vector<std::string> Args(std::initializer_list<const char*> rest) {
  std::vector<std::string> argv = {"PlayHarborInstaller.exe"};
  for (const char* a : rest) argv.push_back(a);
  return argv;
}

struct ModeCase {
  std::vector<std::string> argv;
  std::optional<int32_t> mode;  // nullopt: not given
};

TEST(CmdParserTest, ValueForms) {
  // A bare "=" or a missing value means not given. Leading blanks are skipped but trailing
  // characters refuse the value. 99999999999 is past the int32 maximum of 2147483647 and is
  // refused. A later valid value replaces an earlier one, while a later bad value leaves the
  // earlier 1.
  std::vector<ModeCase> cases = {
      {Args({"--mode=2"}), 2},
      {Args({"--mode", "2"}), 2},
      {Args({"--mode="}), std::nullopt},
      {Args({"--mode=two"}), std::nullopt},
      {Args({"--mode= 7"}), 7},
      {Args({"--mode=7x"}), std::nullopt},
      {Args({"--mode=99999999999"}), std::nullopt},
      {Args({"--mode"}), std::nullopt},
      {Args({"--mode=1", "--mode=3"}), 3},
      {Args({"--mode=1", "--mode=bad"}), 1},
      {Args({"-m", "word", "--mode=-4"}), -4},
  };
  for (const auto& c : cases) {
    CmdParser parser;
    RegisterInstallerOptions(parser);
    parser.Parse(c.argv);
    // The last argument names the case in a failure message.
    EXPECT_EQ(parser.Exist("mode"), c.mode.has_value()) << c.argv.back();
    if (c.mode) {
      EXPECT_EQ(parser.GetInt32("mode"), c.mode) << c.argv.back();
    }
  }
}

TEST(CmdParserTest, UnsignedRefusesMinusAfterAnyBlank) {
  // A minus sign is refused after each of the six C whitespace characters. For a registered but
  // refused unsigned option, GetUint64 still answers 0.
  for (const char* value : {"-3", " -3", "\t-3", "\n-3", "\r-3", "\v-3", "\f-3"}) {
    CmdParser parser;
    RegisterInstallerOptions(parser);
    parser.Parse(Args({"--parent-installer-window-handle", value}));
    EXPECT_FALSE(parser.Exist("parent-installer-window-handle")) << value;
    EXPECT_EQ(parser.GetUint64("parent-installer-window-handle"), 0u) << value;
  }
  CmdParser parser;
  RegisterInstallerOptions(parser);
  // A newline and a blank before the digits are skipped for unsigned and signed values alike, and
  // the signed option still keeps the minus sign.
  parser.Parse(Args({"--force-channel=\n 42", "--mode=\n-4"}));
  EXPECT_EQ(parser.GetUint64("force-channel"), 42u);
  EXPECT_EQ(parser.GetInt32("mode"), -4);
}

TEST(CmdParserTest, ErrorsAreRecordedNotFatal) {
  CmdParser parser;
  RegisterInstallerOptions(parser);
  // Parsing goes on past every problem: an undefined long option, the short -x, a negative
  // unsigned value and --app-id with no value. "rest" lands in rest(), and the missing --mode is
  // itself reported.
  parser.Parse(Args({"--nope=1", "-x", "rest", "--force-channel=-3", "--app-id"}));
  EXPECT_FALSE(parser.Exist("force-channel"));  // unsigned refuses a minus sign
  EXPECT_FALSE(parser.Exist("app-id"));
  EXPECT_EQ(parser.rest(), std::vector<std::string>{"rest"});
  const auto& errors = parser.errors();
  auto has = [&](const std::string& e) { return std::find(errors.begin(), errors.end(), e) != errors.end(); };
  EXPECT_TRUE(has("undefined option: --nope"));
  EXPECT_TRUE(has("option needs value: --app-id"));
  EXPECT_TRUE(has("need option: --mode"));
  // Typed getters answer only for the registered type.
  EXPECT_EQ(parser.GetInt32("mode"), 0);
  EXPECT_EQ(parser.GetUint64("mode"), std::nullopt);
  EXPECT_EQ(parser.GetText("missing"), std::nullopt);

  CmdParser empty;
  // An empty argv, without even a program name, makes Parse return false and record that error
  // first.
  EXPECT_FALSE(empty.Parse({}));
  EXPECT_EQ(empty.errors().front(), "argument number must be longer than 0");
}

TEST(ParseCmdTest, OptionQuirks) {
  struct Case {
    std::vector<std::string> argv;
    std::function<void(const GConfig&)> check;
  };
  // These cases pin the observed mappings. --app-install-mode=0 sets bit 4 of ctrl_flags.
  // --show-install-tips takes any nonzero value as true, but --use-outer-resource is true only for
  // 1. A repeated option keeps the last value. The uint64 handle takes the largest value,
  // 18446744073709551615.
  std::vector<Case> cases = {
      {Args({"--full-install", "--mode", "2"}),
       [](const GConfig& g) {
         EXPECT_FALSE(g.full_install);
         EXPECT_EQ(g.install_config.install_mode, 0);
       }},
      {Args({"--app-install-mode=0"}), [](const GConfig& g) { EXPECT_EQ(g.ctrl_flags & 4, 4); }},
      {Args({"--show-install-tips=5"}), [](const GConfig& g) { EXPECT_TRUE(g.show_install_tips); }},
      {Args({"--use-outer-resource=5"}), [](const GConfig& g) { EXPECT_FALSE(g.use_outer_resource); }},
      {Args({"--use-outer-resource=1"}), [](const GConfig& g) { EXPECT_TRUE(g.use_outer_resource); }},
      {Args({"--force-channel=7"}), [](const GConfig& g) { EXPECT_EQ(g.install_config.channel_id, 7u); }},
      {Args({"--from", "9"}), [](const GConfig& g) { EXPECT_EQ(g.from, 9); }},
      {Args({"--from", "x"}), [](const GConfig& g) { EXPECT_EQ(g.from, 0); }},
      {Args({"--install-action=1", "--install-action=2"}), [](const GConfig& g) { EXPECT_EQ(g.install_action, 2); }},
      {Args({"--download-directory=E:\\dl"}), [](const GConfig& g) { EXPECT_EQ(g.download_directory, "E:\\dl"); }},
      {Args({"--app-id=com.a", "--pseudo-protocol=PlayHarbor://app/x?rid=5", "--sdk-product=Toolbay"}),
       [](const GConfig& g) {
         EXPECT_EQ(g.install_config.app_id, "com.a");
         EXPECT_EQ(g.install_config.client_pseudo_protocol, "PlayHarbor://app/x?rid=5");
         EXPECT_EQ(g.sdk_product, "Toolbay");
       }},
      {Args({"--window-top=-5", "--parent-installer-window-handle=18446744073709551615"}),
       [](const GConfig& g) {
         EXPECT_EQ(g.window_top, -5);
         EXPECT_FALSE(g.window_left.has_value());
         EXPECT_EQ(g.parent_installer_window_handle, 18446744073709551615ull);
       }},
      {Args({"--pullup-type=0", "--auto-authorize=1", "--create-desktop-link=0"}),
       [](const GConfig& g) {
         EXPECT_EQ(g.install_config.pullup_type, 0);
         EXPECT_EQ(g.install_config.auto_authorize, 1);
         EXPECT_EQ(g.install_config.create_desktop_link, 0u);
       }},
      {Args({}),
       [](const GConfig& g) {
         EXPECT_EQ(g.install_config.channel_id, 2000u);
         EXPECT_EQ(g.ctrl_flags, 0);
         EXPECT_EQ(g.download_directory, "C:\\default");
       }},
  };
  for (const auto& c : cases) {
    GConfig config;
    // Preset so the no-argument case can show that ParseCmd leaves the download directory
    // untouched.
    config.download_directory = "C:\\default";
    config.SetCommandLine(c.argv);
    config.ParseCmd();
    c.check(config);
  }
}

}  // namespace
