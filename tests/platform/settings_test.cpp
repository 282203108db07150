/*
 * Checks that settings and machine facts come from built-in defaults until the test sysroot holds
 * settings.json or facts.json. A file written in the middle of a test shows on the next call, with
 * no reload step. It also checks how override values of different JSON types are converted, and
 * that the sysroot folder is created private.
 */
#include "platform/settings.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/facts.h"
#include "platform/sysroot.h"
#include "support/test_sysroot.h"

using testing_support::TestSysroot;

TEST(Settings, DefaultsThenOverrides) {
  TestSysroot root;
  EXPECT_EQ(platform::GetSettings().analytics_port, 8081);
  EXPECT_EQ(platform::GetSettings().timing_scale, 1.0);
  root.WriteJson("settings.json", {{"gateway_host", "127.0.0.1:8443"}, {"timing_scale", 0.01}});
  EXPECT_EQ(platform::GetSettings().gateway_host, "127.0.0.1:8443");
  // A timing_scale of 0.01 shrinks 3000 ms to 30 ms.
  EXPECT_EQ(platform::ScaledDuration(std::chrono::milliseconds(3000)).count(), 30);
}

TEST(Settings, SupportSiteAndUrlOpener) {
  TestSysroot root;
  platform::Settings defaults = platform::GetSettings();
  EXPECT_FALSE(defaults.support_host.empty());
  EXPECT_FALSE(defaults.support_asset_host.empty());
  EXPECT_FALSE(defaults.support_product_number.empty());
  EXPECT_EQ(defaults.url_opener, std::vector<std::string>{"xdg-open"});
  root.WriteJson("settings.json", {{"support_host", "127.0.0.1:9443"},
                                   {"support_product_number", 77},
                                   {"url_opener", {"/usr/bin/firefox", "--new-tab"}}});
  EXPECT_EQ(platform::GetSettings().support_host, "127.0.0.1:9443");
  // A numeric product number is taken as its decimal text.
  EXPECT_EQ(platform::GetSettings().support_product_number, "77");
  EXPECT_EQ(platform::GetSettings().url_opener, (std::vector<std::string>{"/usr/bin/firefox", "--new-tab"}));
  // A string product number keeps its leading zero. A single string opener becomes a one-item
  // list.
  root.WriteJson("settings.json", {{"support_product_number", "0815"}, {"url_opener", "/opt/open-page"}});
  EXPECT_EQ(platform::GetSettings().support_product_number, "0815");
  EXPECT_EQ(platform::GetSettings().url_opener, std::vector<std::string>{"/opt/open-page"});
}

TEST(Facts, DefaultsThenOverrides) {
  TestSysroot root;
  EXPECT_EQ(platform::GetFacts().windows_version, "10.0.19045");
  EXPECT_EQ(platform::GetFacts().ansi_code_page, 936u);
  root.WriteJson("facts.json", {{"windows_version", "6.1.7601"}, {"elevated", false}, {"user_name", "alice"}});
  // The version string 6.1.7601 is split at the dots into major, minor and build.
  auto v = platform::GetWindowsVersion();
  EXPECT_EQ(v.major, 6u);
  EXPECT_EQ(v.minor, 1u);
  EXPECT_EQ(v.build, 7601u);
  EXPECT_FALSE(platform::GetFacts().elevated);
  EXPECT_EQ(platform::GetFacts().user_name, "alice");
}

TEST(Sysroot, CreatedPrivate) {
  TestSysroot root;
  std::filesystem::path fresh = root.path() / "nested" / "machine";
  ::setenv("VELMARS_SYSROOT", fresh.c_str(), 1);
  // Asking for the path creates the missing nested folders, and the sysroot folder gets mode 0700.
  EXPECT_EQ(platform::SysrootPath(), fresh);
  struct stat st;
  ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::setenv("VELMARS_SYSROOT", root.path().c_str(), 1);
}
