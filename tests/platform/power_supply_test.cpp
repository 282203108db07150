/*
 * Builds fake power_supply trees in a test sysroot and checks the AC-line and battery facts that
 * ReadPowerSupply derives from them. It then checks processor facts read from a written cpuinfo
 * file and from the running machine. Each supply is a folder holding one file per attribute, and
 * each value is followed by a newline.
 */
#include "platform/power_supply.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/processor_features.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;

namespace {

using Supply = std::map<std::string, std::string>;  // file -> content

TEST(PowerSupplyTest, FactsOfFakeSysfs) {
  struct Case {
    const char* what;
    std::map<std::string, Supply> supplies;
    int ac;
    bool battery;
  };
  // ac is 1 on line, 0 off line and 255 when the status is Unknown, as the battery-only cases
  // show. A battery with Device scope, or one whose present is 0, counts as no battery, and a
  // machine with no supply at all is taken to be on AC.
  const std::vector<Case> cases = {
      {"desktop without supplies", {}, 1, false},
      {"laptop on AC", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"present", "1"}, {"status", "Charging"}}}}, 1, true},
      {"laptop on battery", {{"AC", {{"type", "Mains"}, {"online", "0"}}}, {"BAT0", {{"type", "Battery"}, {"status", "Discharging"}}}}, 0, true},
      {"battery only, discharging", {{"BAT1", {{"type", "Battery"}, {"status", "Discharging"}}}}, 0, true},
      {"battery only, full", {{"BAT1", {{"type", "Battery"}, {"status", "Full"}}}}, 1, true},
      {"battery only, unknown", {{"BAT1", {{"type", "Battery"}, {"status", "Unknown"}}}}, 255, true},
      {"mouse battery only", {{"hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}}}}, 1, false},
      {"battery slot empty", {{"AC", {{"type", "Mains"}, {"online", "1"}}}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}}, 1, false},
      {"USB-C supply online", {{"ucsi", {{"type", "USB"}, {"online", "1"}}}}, 1, false},
  };
  for (const Case& c : cases) {
    // Each case builds its tree under a sysroot of its own, made and dropped with the loop body.
    testing_support::TestSysroot sysroot;
    fs::path root = sysroot.path() / "power_supply";
    fs::create_directories(root);
    for (const auto& [name, files] : c.supplies) {
      fs::create_directories(root / name);
      for (const auto& [file, content] : files) std::ofstream(root / name / file) << content << "\n";
    }
    platform::PowerSupplyFacts facts = platform::ReadPowerSupply(root);
    EXPECT_EQ(facts.ac_line_status, c.ac) << c.what;
    EXPECT_EQ(facts.battery_present, c.battery) << c.what;
  }
  // A folder that does not exist reads like a desktop without supplies: on AC, with no battery.
  platform::PowerSupplyFacts none = platform::ReadPowerSupply("/nonexistent/power_supply");
  EXPECT_EQ(none.ac_line_status, 1);
  EXPECT_FALSE(none.battery_present);
}

TEST(ProcessorFeaturesTest, SecondLevelAddressTranslationFromFlags) {
  testing_support::TestSysroot sysroot;
  struct Case {
    const char* flags;
    bool slat;
  };
  const Case cases[] = {{"fpu vme vmx ept vpid", true}, {"fpu svm npt", true}, {"fpu vmx", false}, {"", false}};
  for (const Case& c : cases) {
    fs::path file = sysroot.path() / "cpuinfo";
    // Only the first processor's flags vary. The second lists ept alone, and the "fpu vmx" case
    // expecting false shows that this line by itself does not make the answer true.
    std::ofstream(file) << "processor\t: 0\nflags\t\t: " << c.flags << "\n\nprocessor\t: 1\nflags\t\t: ept\n";
    EXPECT_EQ(platform::SecondLevelAddressTranslation(file), c.slat) << c.flags;
  }
  EXPECT_FALSE(platform::SecondLevelAddressTranslation("/nonexistent"));
  EXPECT_FALSE(platform::IsProcessorFeaturePresent(99));
  // There can be no fewer configured processors than online ones, and at least one is online.
  EXPECT_GE(platform::ConfiguredProcessorCount(), platform::OnlineProcessorCount());
  EXPECT_GT(platform::OnlineProcessorCount(), 0u);
}

}  // namespace
