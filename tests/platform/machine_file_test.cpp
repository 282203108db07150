// The machine's own files (settings.json, facts.json, drives.json): a file
// that is not JSON, too deep or too long, or a key of the wrong type, ends
// the program with the sysroot's refusal code and a reason naming the file
// and the key; timing_scale is taken within its range.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "platform/bounded_json.h"
#include "platform/drives.h"
#include "platform/facts.h"
#include "platform/settings.h"
#include "platform/sysroot.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Gives depth opening brackets then as many closing ones, e.g. depth 3 gives "[[[]]]": valid JSON
// whose only fault is its nesting.
std::string NestedArrays(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// One unusable file: the name to write, its text, and the pattern its stderr line must match.
struct RefusalCase {
  const char* name;
  const char* file;
  std::string text;
  const char* reason;  // a regular expression of the stderr line
};

TEST(MachineFiles, AFileThatCannotBeUsedRefusesTheMachine) {
  const RefusalCase cases[] = {
      {"settings not JSON", "settings.json", R"({"gateway_host": "127.0.0.1:1")",
       "velmars: .*/settings.json is not valid JSON"},
      {"settings an array", "settings.json", "[1]", "settings.json holds an array, not an object"},
      {"settings nested too deep", "settings.json", R"({"gateway_host":)" + NestedArrays(100000) + "}",
       "settings.json is not valid JSON .*nesting deeper than 64"},
      {"settings longer than a MiB", "settings.json",
       R"({"gateway_host":")" + std::string(1024 * 1024, 'h') + R"("})", "settings.json is not valid JSON .*longer than"},
      {"host a number", "settings.json", R"({"gateway_host": 8443})",
       "the key \"gateway_host\" of .*/settings.json must be a string, not a number"},
      {"host an object", "settings.json", R"({"gateway_test_host": {"h": 1}})",
       "\"gateway_test_host\" of .*settings.json must be a string, not an object"},
      {"ca_file true", "settings.json", R"({"ca_file": true})", "\"ca_file\" of .*settings.json must be a string"},
      {"port out of range", "settings.json", R"({"analytics_port": 70000})",
       "\"analytics_port\" of .*settings.json must be a whole number from 0 to 65535"},
      {"port a string", "settings.json", R"({"analytics_port": "8081"})", "\"analytics_port\" .*not a string"},
      {"opener of numbers", "settings.json", R"({"url_opener": ["xdg-open", 1]})",
       "\"url_opener\" of .*settings.json must be a string or an array of strings"},
      {"picker an object", "settings.json", R"({"folder_picker": {}})", "\"folder_picker\" of .*settings.json"},
      {"product number negative", "settings.json", R"({"support_product_number": -3})",
       "\"support_product_number\" of .*settings.json must be a string or a whole number"},
      {"timing_scale a string", "settings.json", R"({"timing_scale": "fast"})",
       "\"timing_scale\" of .*settings.json must be a number, not a string"},
      {"facts not JSON", "facts.json", "{elevated: true}", "facts.json is not valid JSON"},
      {"elevated a string", "facts.json", R"({"elevated": "yes"})",
       "\"elevated\" of .*/facts.json must be true or false, not a string"},
      {"code page negative", "facts.json", R"({"ansi_code_page": -1})", "\"ansi_code_page\" of .*facts.json"},
      {"facts nested too deep", "facts.json", R"({"user_name":)" + NestedArrays(65) + "}",
       "facts.json is not valid JSON .*nesting deeper than 64"},
      {"drives not JSON", "drives.json", R"({"D": )", "drives.json is not valid JSON"},
      {"drive a string", "drives.json", R"({"D": "/mnt/big"})", "\"D\" of .*/drives.json must be an object, not a string"},
      {"drive size a string", "drives.json", R"({"D": {"free": "400"}})",
       "\"D.free\" of .*drives.json must be a whole number"},
      {"drive flag a number", "drives.json", R"({"E": {"ssd": 1}})", "\"E.ssd\" of .*drives.json must be true or false"},
      {"drive path a number", "drives.json", R"({"F": {"path": 7}})", "\"F.path\" of .*drives.json must be a string"},
  };
  // Each case gets a fresh sysroot, so only the one bad file exists and no earlier case's file
  // leads to the refusal.
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TestSysroot sysroot;
    sysroot.WriteFile(c.file, c.text);
    // EXPECT_EXIT runs CheckMachineFiles in a child process, so the refusal's exit ends only that
    // child and the loop goes on.
    EXPECT_EXIT(platform::CheckMachineFiles(), ::testing::ExitedWithCode(platform::kSysrootRefusedExitCode),
                c.reason);
  }
}

// Anything but a regular file is refused at once, saying what it is; a
// FIFO never holds the read.
TEST(MachineFiles, AFileThatCannotBeReadRefusesTheMachine) {
  testing_support::TestSysroot sysroot;
  fs::create_directories(sysroot.path() / "settings.json");
  // Cached reads are dropped so the next check looks at the filesystem as it now is.
  platform::ResetSysrootCaches();
  EXPECT_EXIT(platform::CheckMachineFiles(), ::testing::ExitedWithCode(platform::kSysrootRefusedExitCode),
              "cannot read .*/settings.json: a folder, not a regular file; refusing it");
  ASSERT_EQ(::mkfifo((sysroot.path() / "facts.json").c_str(), 0600), 0);
  platform::ResetSysrootCaches();
  // The folder at settings.json must go, or it would be refused again and facts.json never
  // reached.
  fs::remove(sysroot.path() / "settings.json");
  EXPECT_EXIT(platform::CheckMachineFiles(), ::testing::ExitedWithCode(platform::kSysrootRefusedExitCode),
              "cannot read .*/facts.json: a FIFO, not a regular file; refusing it");
}

// Only a little more than the limit is ever read, whatever the file's size.
TEST(MachineFiles, AHugeFileIsRefusedWithoutReadingIt) {
  testing_support::TestSysroot sysroot;
  const fs::path file = sysroot.path() / "drives.json";
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"D\":\"", 6), 6);
  // The file becomes 64 GiB without using the space: only the first 6 bytes are data, the rest
  // reads as zeros, so reading it all would be slow.
  ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0);  // 64 GiB, sparse
  ::close(fd);
  try {
    // The limit here is 1024 * 1024 bytes, which the error text must name as 1048576; returning
    // without a throw is a failure.
    platform::ReadBoundedJsonFile(file, platform::kMaxJsonDepth, 1024 * 1024);
    ADD_FAILURE() << "parsed";
  } catch (const nlohmann::json::parse_error& e) {
    EXPECT_NE(std::string(e.what()).find("longer than 1048576 bytes"), std::string::npos) << e.what();
  }
  platform::ResetSysrootCaches();
  EXPECT_EXIT(platform::CheckMachineFiles(), ::testing::ExitedWithCode(platform::kSysrootRefusedExitCode),
              "drives.json is not valid JSON .*longer than");
}

TEST(MachineFiles, AbsentFilesAndNullValuesKeepTheDefaults) {
  testing_support::TestSysroot sysroot;
  // With no files at all, the check must return normally rather than exit.
  platform::CheckMachineFiles();
  // Null values and unknown keys, even nested ones, must not be refused.
  sysroot.WriteFile("settings.json", R"({"gateway_host": null, "timing_scale": null, "future_key": [1, {"x": 2}]})");
  sysroot.WriteFile("facts.json", R"({"elevated": null, "windows_version": "6.1.7601"})");
  // "D": null means no drive D; a null free leaves FindDrive('E')->free empty; a key that is not
  // one letter is passed over rather than refused.
  sysroot.WriteFile("drives.json", R"({"D": null, "E": {"free": null, "ssd": true}, "too long": 5})");
  platform::CheckMachineFiles();
  // Compared with a default-constructed Settings, so the test does not fix what the default host
  // is.
  EXPECT_EQ(platform::GetSettings().gateway_host, platform::Settings().gateway_host);
  EXPECT_EQ(platform::GetSettings().timing_scale, 1.0);
  EXPECT_EQ(platform::GetFacts().windows_version, "6.1.7601");
  EXPECT_FALSE(platform::FindDrive('D'));
  ASSERT_TRUE(platform::FindDrive('E'));
  EXPECT_FALSE(platform::FindDrive('E')->free);
  EXPECT_EQ(platform::FindDrive('E')->ssd, true);
}

// Each case gives the written value, the scale it must become and what ScaledDuration makes of
// 3000 ms.
TEST(MachineFiles, TimingScaleIsTakenWithinItsRange) {
  struct Case {
    const char* value;
    double scale;
    std::chrono::milliseconds three_seconds;
  };
  // Values below 0 become 0 and values above 100 become 100: "-5" gives 0 ms, "1e10" gives 100 ×
  // 3000 = 300000 ms, and 0.01 × 3000 gives 30 ms.
  const Case cases[] = {
      {"0.01", 0.01, 30ms},   {"1", 1.0, 3000ms},          {"0", 0.0, 0ms},
      {"-5", 0.0, 0ms},       {"100", 100.0, 300000ms},    {"1e10", 100.0, 300000ms},
      {"1e308", 100.0, 300000ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    testing_support::TestSysroot sysroot;
    sysroot.WriteFile("settings.json", std::string(R"({"timing_scale": )") + c.value + "}");
    // No CheckMachineFiles call is made; GetSettings reads the new file itself.
    EXPECT_EQ(platform::GetSettings().timing_scale, c.scale);
    EXPECT_EQ(platform::ScaledDuration(3000ms), c.three_seconds);
    // The longest wait still fits an int of milliseconds and every clock.
    const auto longest = platform::ScaledDuration(std::chrono::milliseconds::max());
    // 2147483647 is the largest 32-bit int, so the result fits an int of milliseconds.
    EXPECT_LE(longest.count(), 2147483647);
    EXPECT_GE(longest.count(), 0);
    // Adding the longest wait to the current time must not wrap past the clock's range.
    EXPECT_GT(std::chrono::steady_clock::now() + longest, std::chrono::steady_clock::now());
  }
}

}  // namespace
