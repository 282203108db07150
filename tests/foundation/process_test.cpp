/*
 * Runs the process helpers against real child programs from the build's proc_probe tools.
 * argv_echo writes its argv, working folder and user id as JSON to the file named by
 * ARGV_ECHO_OUT, and can exit with a set code or sleep. Environment variables steer the child, so
 * ScopedEnv sets them and restores the old value at scope end. Other tests cover named mutexes
 * kept in the sysroot's objects folder, the retry helper's tries and sleeps, registry marks, CPU
 * sampling with an injected clock, and locale names read from the environment. Tests that switch
 * users skip unless run as root.
 */
#include "foundation/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "foundation/strings.h"
#include "platform/named_mutex.h"
#include "support/test_sysroot.h"

namespace {

using testing_support::BuildDir;

std::string Tool(const char* name) { return (BuildDir() / "tests/tools/proc_probe" / name).string(); }

// Parsing with exceptions off gives a discarded value for a missing or broken file instead of
// throwing at parse time.
nlohmann::json ReadEcho(const std::filesystem::path& file) {
  std::ifstream in(file);
  return nlohmann::json::parse(in, nullptr, false);
}

// Sets an environment variable for the scope of a test.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    // The value getenv returns is copied, because the setenv below may change the environment it
    // points into.
    if (const char* old = std::getenv(name)) previous_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  // Restores the saved value, or removes the variable if none existed. name_ is a bare pointer, so
  // the name must outlive the object, as the string literals used here do.
  ~ScopedEnv() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Options made by BuildCommandLine arrive as a Windows child would split
// them: backslashes doubled by the builder stay doubled unless a quote
// follows them.
TEST(ShellExecuteTest, BuiltCommandLineReachesChildAsWindowsArgv) {
  testing_support::TestSysroot sysroot;
  auto out = sysroot.path() / "echo.json";
  ScopedEnv echo("ARGV_ECHO_OUT", out.string());
  struct Case {
    std::map<std::string, std::string> options;
    std::vector<std::string> seen;
  } cases[] = {
      {{{"path", "C:\\Program Files\\PH"}}, {"--path", "C:\\\\Program Files\\\\PH"}},
      {{{"dir", "C:\\x\\"}}, {"--dir", "C:\\\\x\\"}},
      {{{"say", "a \"quoted\" word"}}, {"--say", "a \"quoted\" word"}},
      {{{"q", "\\\"x\\\""}}, {"--q", "\\\"x\\\""}},
      {{{"empty", ""}, {"b", "two words"}}, {"--b", "two words", "--empty", ""}},
      {{{"url", "PlayHarbor://app/?id=1&from=x y"}}, {"--url", "PlayHarbor://app/?id=1&from=x y"}},
  };
  // The child's argv starts with its own program path, followed by the expected options. std::map
  // orders keys, so in the two-option case --b comes before --empty, and the empty value still
  // arrives as its own argument.
  for (const auto& c : cases) {
    std::filesystem::remove(out);
    std::string line = BuildCommandLine(c.options);
    ASSERT_EQ(ShellExecuteAndWait(Tool("argv_echo"), line, true, "", false, 10000), 0u) << line;
    std::vector<std::string> expected{Tool("argv_echo")};
    expected.insert(expected.end(), c.seen.begin(), c.seen.end());
    EXPECT_EQ(ReadEcho(out)["argv"], nlohmann::json(expected)) << line;
  }
}

TEST(ShellExecuteTest, ResultCodes) {
  testing_support::TestSysroot sysroot;
  // A missing program gives 2, from both the full call and the 5-second form.
  EXPECT_EQ(ShellExecuteAndWait("C:\\Program Files\\PH\\missing.exe", "", true, "", true, 1000), 2u);
  EXPECT_EQ(ShellExecuteAndWait5s("C:\\missing.exe", "x", ""), 2u);
  {
    ScopedEnv code("ARGV_ECHO_EXIT", "42");
    // The child's exit code becomes the result.
    EXPECT_EQ(ShellExecuteAndWait5s(Tool("argv_echo"), "", ""), 42u);
  }
  ScopedEnv sleep("ARGV_ECHO_SLEEP_MS", "4000");
  // A 100 ms wait on a 4 s child stops early and returns 259.
  EXPECT_EQ(ShellExecuteAndWait(Tool("argv_echo"), "", true, "", true, 100), 259u);
  auto started = std::chrono::steady_clock::now();
  // With the wait flag false, the call returns 0 at once even with an unlimited timeout.
  EXPECT_EQ(ShellExecuteAndWait(Tool("argv_echo"), "", false, "", true, 0xFFFFFFFF), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));  // did not wait for the child
}

TEST(ShellExecuteTest, RunsInTheGivenDirectory) {
  testing_support::TestSysroot sysroot;
  auto out = sysroot.path() / "echo.json";
  ScopedEnv echo("ARGV_ECHO_OUT", out.string());
  std::filesystem::create_directories(sysroot.Host("C:\\Program Files\\PH"));
  ASSERT_EQ(ShellExecuteAndWait5s(Tool("argv_echo"), "install", "C:\\Program Files\\PH"), 0u);
  // canonical resolves links in the sysroot path, so it matches the folder the child reports.
  EXPECT_EQ(ReadEcho(out)["cwd"], std::filesystem::canonical(sysroot.Host("C:\\Program Files\\PH")).string());
}

TEST(RunRegsvr32Test, RunsStandInFromSystem32OrFails) {
  testing_support::TestSysroot sysroot;
  // Without regsvr32.exe in the mapped System32, the result is 0xFFFFFFFF.
  EXPECT_EQ(RunRegsvr32("C:\\x y\\a.dll"), 0xFFFFFFFFu);

  auto system32 = sysroot.Host("C:\\Windows\\System32");
  std::filesystem::create_directories(system32);
  std::filesystem::copy_file(Tool("argv_echo"), system32 / "regsvr32.exe");
  auto out = sysroot.path() / "echo.json";
  ScopedEnv echo("ARGV_ECHO_OUT", out.string());
  ScopedEnv code("ARGV_ECHO_EXIT", "3");
  // The copy's exit code is returned. It sees /s, then the DLL path as one argument despite the
  // space.
  EXPECT_EQ(RunRegsvr32("C:\\x y\\a.dll"), 3u);
  EXPECT_EQ(ReadEcho(out)["argv"], nlohmann::json({"regsvr32", "/s", "C:\\x y\\a.dll"}));
}

TEST(CreateRestrictedProcessTest, RunsAsInvokingUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  testing_support::TestSysroot sysroot;
  // The child runs as nobody: give it a folder it may write.
  std::filesystem::path shared = sysroot.path().parent_path() / ("restricted-" + std::to_string(::getpid()));
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 0777);
  auto out = shared / "echo.json";
  // The build tree may sit where nobody cannot go (a checkout under /root):
  // the child runs a copy in the shared folder.
  auto program = shared / "argv_echo";
  std::filesystem::copy_file(Tool("argv_echo"), program, std::filesystem::copy_options::overwrite_existing);
  ::chmod(program.c_str(), 0755);
  ScopedEnv echo("ARGV_ECHO_OUT", out.string());
  ScopedEnv code("ARGV_ECHO_EXIT", "100");
  // SUDO_UID and SUDO_GID choose the user the child runs as; the uid in the JSON confirms the
  // drop.
  ScopedEnv uid("SUDO_UID", "65534");
  ScopedEnv gid("SUDO_GID", "65534");
  uint32_t exit_code = 0;
  // Splitting removes the quotes around 1002. A result of 0 means the child started, and its own
  // exit code arrives through exit_code.
  EXPECT_EQ(CreateRestrictedProcess(program.string(), "--from \"1002\"", &exit_code), 0u);
  EXPECT_EQ(exit_code, 100u);
  auto doc = ReadEcho(out);
  EXPECT_EQ(doc["uid"], 65534);
  EXPECT_EQ(doc["argv"], nlohmann::json({program.string(), "--from", "1002"}));
  std::filesystem::remove_all(shared);
}

TEST(CreateRestrictedProcessTest, FailsWithoutInvokingUserOrProgram) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root only";
  testing_support::TestSysroot sysroot;
  ::unsetenv("SUDO_UID");
  uint32_t exit_code = 77;
  // With SUDO_UID unset, the result is 5 and exit_code keeps its old value.
  EXPECT_EQ(CreateRestrictedProcess(Tool("argv_echo"), "", &exit_code), 5u);
  EXPECT_EQ(exit_code, 77u);
  ScopedEnv root_uid("SUDO_UID", "0");
  // A uid of 0 is refused the same way, and a null exit_code pointer is accepted.
  EXPECT_EQ(CreateRestrictedProcess(Tool("argv_echo"), "", nullptr), 5u);
  ScopedEnv uid("SUDO_UID", "65534");
  // With a valid uid, a path that maps nowhere and a bare name both give 2.
  EXPECT_EQ(CreateRestrictedProcess("C:\\nothing\\here.exe", "", &exit_code), 2u);
  EXPECT_EQ(CreateRestrictedProcess("here.exe", "", &exit_code), 2u);
}

TEST(FindProcessTest, FindsProgramWithNameLongerThanComm) {
  testing_support::TestSysroot sysroot;
  // No match gives 0, and an empty name opens nothing.
  EXPECT_EQ(FindProcessIdByName("velmars_long_named_sleeper"), 0u);
  EXPECT_TRUE(OpenProcessesByName("").empty());
  ScopedEnv sleep("ARGV_ECHO_SLEEP_MS", "20000");
  std::unique_ptr<platform::proc::Process> child;
  platform::proc::SpawnOptions options;
  options.program = Tool("velmars_long_named_sleeper");
  ASSERT_EQ(platform::proc::Spawn(options, &child), 0u);
  uint32_t found = 0;
  // Polls up to 200 times, 10 ms apart, because the child may not be listed right after Spawn.
  // Matching ignores case, and the name is longer than the short command name the system keeps.
  for (int i = 0; i < 200 && found == 0; ++i) {
    found = FindProcessIdByName("Velmars_Long_Named_Sleeper");
    if (found == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found, static_cast<uint32_t>(child->pid()));
  auto opened = OpenProcessesByName("velmars_long_named_sleeper");
  ASSERT_EQ(opened.size(), 1u);
  // Terminates through the handle found by name; both handles then see the exit.
  EXPECT_TRUE(opened[0]->Terminate());
  EXPECT_TRUE(child->Wait(5000));
  EXPECT_TRUE(opened[0]->Wait(5000));
}

TEST(NamedMutexRegistryTest, CreateAndReleaseFollowTheAlreadyExistsRules) {
  testing_support::TestSysroot sysroot;
  // CreateNamedMutex returns true when the name already exists. With true it makes the
  // Global-prefixed name only.
  EXPECT_FALSE(CreateNamedMutex("PlayHarborInstaller.exe", true));
  EXPECT_TRUE(platform::NamedMutex::Exists("Global\\PlayHarborInstaller.exe"));
  EXPECT_FALSE(platform::NamedMutex::Exists("PlayHarborInstaller.exe"));
  // A second create of our own name: exists, the first entry stays.
  EXPECT_TRUE(CreateNamedMutex("PlayHarborInstaller.exe", true));
  EXPECT_TRUE(platform::NamedMutex::Exists("Global\\PlayHarborInstaller.exe"));
  // Release succeeds only for an entry this process made, and only once.
  EXPECT_TRUE(ReleaseNamedMutex("PlayHarborInstaller.exe", true));
  EXPECT_FALSE(platform::NamedMutex::Exists("Global\\PlayHarborInstaller.exe"));
  EXPECT_FALSE(ReleaseNamedMutex("PlayHarborInstaller.exe", true));

  // Held by someone else: exists, nothing to release here.
  bool exists = false;
  auto other = platform::NamedMutex::Create("Global\\VelmarsInstaller.exe_is_installing", &exists);
  ASSERT_NE(other, nullptr);
  // A mutex held by another handle counts as existing and cannot be released here.
  EXPECT_TRUE(CreateNamedMutex("VelmarsInstaller.exe_is_installing", true));
  EXPECT_FALSE(ReleaseNamedMutex("VelmarsInstaller.exe_is_installing", true));

  // A name we may not look at counts as existing, as an open refused for
  // lack of rights does.
  std::filesystem::create_directories(sysroot.path() / "objects/mutex/local/locked");
  // A directory at the local entry path counts as existing and cannot be released.
  EXPECT_TRUE(CreateNamedMutex("locked", false));
  EXPECT_FALSE(ReleaseNamedMutex("locked", false));
}

// The checked form tells the three apart: made here, held by someone else,
// and a name that cannot be made at all (with the file and the system's
// reason), which the plain form counts as existing.
TEST(NamedMutexRegistryTest, CheckedCreateTellsAFailureFromAHolder) {
  testing_support::TestSysroot sysroot;
  std::string error;
  // The first create gives kCreated and the second kExists, with no error text either time.
  EXPECT_EQ(CreateNamedMutexChecked("mine", true, &error), NamedMutexOutcome::kCreated);
  EXPECT_EQ(CreateNamedMutexChecked("mine", true, &error), NamedMutexOutcome::kExists);
  EXPECT_TRUE(error.empty()) << error;
  EXPECT_TRUE(ReleaseNamedMutex("mine", true));

  std::filesystem::create_directories(sysroot.path() / "objects/mutex/global/odd");
  // A directory at the global entry path makes the open fail. The error names the Global name, the
  // host path and the system's message.
  EXPECT_EQ(CreateNamedMutexChecked("odd", true, &error), NamedMutexOutcome::kFailed);
  EXPECT_NE(error.find("the named mutex Global\\odd cannot be opened: "), std::string::npos) << error;
  EXPECT_NE(error.find((sysroot.path() / "objects/mutex/global/odd").string() + ": Is a directory"),
            std::string::npos)
      << error;
  // The plain form reports the same failed name as existing.
  EXPECT_TRUE(CreateNamedMutex("odd", true));
}

TEST(RetryNTest, CountsTriesAndSleepsAfterEachFailure) {
  struct Case {
    int count;
    int delay;
    int succeed_on;  // 0: never
    bool result;
    int calls;
    int sleeps;
  } cases[] = {
      {3, 500, 0, false, 3, 3},  // also sleeps after the last try
      {3, 500, 1, true, 1, 0},
      {3, 500, 2, true, 2, 1},
      {3, 0, 0, false, 3, 0},
      {0, 500, 1, false, 0, 0},
      {-1, 500, 1, false, 0, 0},
  };
  // succeed_on 0 never matches, because calls count from 1. Each failed try sleeps, the last one
  // too, unless delay is 0. A count of 0 or below makes no call. Every recorded sleep time is at
  // least delay after the start.
  for (const auto& c : cases) {
    int calls = 0;
    std::vector<std::chrono::steady_clock::time_point> sleeps;
    auto before = std::chrono::steady_clock::now();
    bool result = RetryN(
        [&] { return ++calls == c.succeed_on; }, c.count, c.delay,
        [&](std::chrono::steady_clock::time_point t) { sleeps.push_back(t); });
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(calls, c.calls);
    ASSERT_EQ(static_cast<int>(sleeps.size()), c.sleeps);
    for (auto t : sleeps) EXPECT_GE(t - before, std::chrono::milliseconds(c.delay));
  }
  // An empty std::function is still called and throws bad_function_call rather than being skipped.
  EXPECT_THROW(RetryN(std::function<bool()>(), 1, 0), std::bad_function_call);
}

TEST(RetryNTest, ReleasesTheCallable) {
  auto token = std::make_shared<int>(1);
  std::weak_ptr<int> watch = token;
  // The callable holds the only owner of the token. The token is gone once RetryN returns, so
  // RetryN keeps no copy.
  RetryN([held = std::move(token)] { return true; }, 1, 0);
  EXPECT_TRUE(watch.expired());
}

TEST(RegistryMarkTest, SetOnceUnderTheMarkKey) {
  testing_support::TestSysroot sysroot;
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().InitForProgram("PlayHarbor", "C:\\PH\\PlayHarborInstaller.exe");
  RegistryMark mark("pcbcc.sdk.mark");
  EXPECT_EQ(mark.key(), "SOFTWARE\\Corvane\\PlayHarbor\\Mark");
  EXPECT_FALSE(mark.IsSet());
  // Set writes qword 1 under the Mark key, as the read below confirms.
  EXPECT_TRUE(mark.Set());
  EXPECT_TRUE(mark.IsSet());
  EXPECT_EQ(ReadRegistryQword(HKEY_CURRENT_USER, mark.key(), "pcbcc.sdk.mark", 0), 1u);
  // Another type under the name does not count as set.
  WriteRegistryString(HKEY_CURRENT_USER, mark.key(), "bugfix.switch.autostart.mark", "1");
  // A string value under the same name is not counted as set.
  EXPECT_FALSE(RegistryMark("bugfix.switch.autostart.mark").IsSet());
}

TEST(ProcessCpuTimesTest, NeedsTwoSamplesMoreThan250msApart) {
  uint64_t now = 1000;
  // The injected clock starts at 1000, and the first sample has nothing to compare, so it returns
  // -1.
  ProcessCpuTimes times(static_cast<uint32_t>(::getpid()), [&now] { return now; });
  EXPECT_EQ(times.Sample(), -1);
  now += 100;  // too soon: no new sample
  volatile uint64_t spin = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  // Only 100 on the clock has passed, so despite the real CPU spent spinning there is still no
  // result.
  EXPECT_EQ(times.Sample(), -1);
  now += 200;
  // Now 300 has passed since the first sample, over the 250 needed, so a percentage from 0 to 100
  // comes back.
  int16_t usage = times.Sample();
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
}

TEST(LocaleTest, NamesFromTheEnvironment) {
  ScopedEnv all("LC_ALL", "en_US.UTF-8");
  // en_US.UTF-8 becomes en-US, with country US.
  EXPECT_EQ(GetLocaleName(), "en-US");
  EXPECT_EQ(GetLocaleCountryName(), "US");
  // A C locale with empty LC_CTYPE and LANG gives the default placeholder for both parts. The
  // second ScopedEnv for LC_ALL is destroyed first, so the original value is restored last.
  ScopedEnv plain("LC_ALL", "C");
  ScopedEnv ctype("LC_CTYPE", "");
  ScopedEnv lang("LANG", "");
  EXPECT_EQ(GetLocaleName(), "DEFAULT_VALUE-DEFAULT_VALUE");
}

}  // namespace
