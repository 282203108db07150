/*
 * These tests cover AddFirewallRule and RemoveFirewallRule against the firewall store kept in the
 * test sysroot, checked through ReadRules and the store file itself. Adding keeps one rule per
 * name and rewrites an existing rule of that name in place. Removing goes by name alone. Changes
 * from concurrent threads must all land, and a store that cannot be read is left as it is.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/firewall_store.h"
#include "support/test_sysroot.h"
#include "tool/firewall_rule.h"

namespace {

using platform::firewall::Rule;

// value() throws when the store cannot be read, which fails the test instead of giving an empty
// list.
std::vector<Rule> Rules() { return platform::firewall::ReadRules().value(); }

TEST(FirewallRuleTest, AddCreatesOneEnabledAllowRule) {
  testing_support::TestSysroot sysroot;
  AddFirewallRule(kInstallerFirewallRuleName, "/opt/PlayHarborInstaller.exe");
  // Adding the same rule a second time must not duplicate it.
  AddFirewallRule(kInstallerFirewallRuleName, "/opt/PlayHarborInstaller.exe");
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Velmars Installer");
  EXPECT_EQ(rules[0].application, "/opt/PlayHarborInstaller.exe");
  EXPECT_EQ(rules[0].action, 1);
  EXPECT_EQ(rules[0].profiles, 0x7FFFFFFF);
  EXPECT_TRUE(rules[0].enabled);
  EXPECT_EQ(rules[0].direction, 1);
  // The store file is read directly to show the rule is saved under its "rules" array, not only
  // returned by ReadRules.
  auto doc = nlohmann::json::parse(std::ifstream(sysroot.path() / "firewall.json"));
  EXPECT_EQ(doc["rules"][0]["name"], "Velmars Installer");
}

TEST(FirewallRuleTest, ExistingRulesAreRefreshed) {
  struct Case {
    const char* name;
    std::optional<std::string> application;
    bool enabled;
  };
  // A rule with the installer's name is rewritten when its path differs, even only in letter case,
  // when it is disabled, or when it has no application. Its position and the other rule stay.
  std::vector<Case> cases = {
      {"other_path", "/elsewhere/x.exe", true},
      {"case_differs", "/OPT/playharborinstaller.exe", true},
      {"disabled", "/opt/PlayHarborInstaller.exe", false},
      {"no_application", std::nullopt, false},
  };
  for (const auto& c : cases) {
    testing_support::TestSysroot sysroot;
    // The callback returns true, and with that the two seeded rules are in the store for
    // AddFirewallRule to find.
    platform::firewall::ModifyRules([&](std::vector<Rule>& rules) {
      Rule keep;
      keep.name = "Other";
      keep.application = "/x";
      rules.push_back(keep);
      Rule r;
      r.name = kInstallerFirewallRuleName;
      r.application = c.application;
      r.enabled = c.enabled;
      rules.push_back(r);
      return true;
    });
    AddFirewallRule(kInstallerFirewallRuleName, "/opt/PlayHarborInstaller.exe");
    auto rules = Rules();
    ASSERT_EQ(rules.size(), 2u) << c.name;
    EXPECT_EQ(rules[1].application, "/opt/PlayHarborInstaller.exe") << c.name;
    EXPECT_TRUE(rules[1].enabled) << c.name;
    EXPECT_EQ(rules[0].name, "Other");
  }
}

TEST(FirewallRuleTest, RemoveByNameOnly) {
  testing_support::TestSysroot sysroot;
  // Removing from an empty store is harmless and leaves a readable, empty store.
  RemoveFirewallRule(kInstallerFirewallRuleName);  // nothing there
  EXPECT_TRUE(Rules().empty());
  AddFirewallRule(kInstallerFirewallRuleName, "/a");
  AddFirewallRule("Keep", "/b");
  RemoveFirewallRule(kInstallerFirewallRuleName);
  auto rules = Rules();
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].name, "Keep");
}

TEST(FirewallRuleTest, ConcurrentChangesAreNotLost) {
  testing_support::TestSysroot sysroot;
  std::vector<std::thread> threads;
  // Eight threads add eight differently named rules at once. All eight must be present, so no
  // read-modify-write overwrote another.
  for (int i = 0; i < 8; ++i) threads.emplace_back([i] { AddFirewallRule("rule" + std::to_string(i), "/p"); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(Rules().size(), 8u);
  sysroot.WriteFile("firewall.json", "not json");
  // After the file is replaced by text that is not JSON, adding leaves it unreadable rather than
  // starting a new store.
  AddFirewallRule("x", "/p");  // an unreadable store is left alone
  EXPECT_EQ(platform::firewall::ReadRules(), std::nullopt);
}

}  // namespace
