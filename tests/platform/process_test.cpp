/*
 * Tests process handling. It covers splitting a Windows command line and spawning host programs
 * with Windows paths mapped through the test sysroot. It also covers start failures given as
 * Windows codes, waiting, ending a child or its process group, program lookup, finding processes
 * by name, dropping to the sudo invoking user, CPU times and locale parsing. Probe tools built
 * beside the tests write what the child saw as JSON to the file named by ARGV_ECHO_OUT. Variables
 * set before Spawn reach the child, so each test unsets them afterwards to keep later tests
 * unaffected.
 */
#include "platform/process.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/sysroot.h"
#include "support/test_sysroot.h"
#include "support/test_user.h"

namespace {

namespace proc = platform::proc;
using testing_support::BuildDir;

// Probe programs live under the build folder, not inside the sysroot.
std::filesystem::path Tool(const char* name) { return BuildDir() / "tests/tools/proc_probe" / name; }

nlohmann::json ReadEcho(const std::filesystem::path& file) {
  std::ifstream in(file);
  // With a null callback and exceptions off, a missing or broken file gives a discarded value
  // instead of throwing at parse time.
  return nlohmann::json::parse(in, nullptr, false);
}

struct SplitCase {
  const char* line;
  std::vector<std::string> argv;
};

TEST(SplitCommandLineTest, FollowsTheWindowsRules) {
  const SplitCase cases[] = {
      {"", {}},
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\a.exe\" x", {"C:\\Program Files\\a.exe", "x"}},
      {"C:\\dir\\a\\\"b c", {"C:\\dir\\a\\\"b", "c"}},  // the program name takes \ literally
      {"p a\tb   c ", {"p", "a", "b", "c"}},
      {"p \"\"", {"p", ""}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\b", {"p", "a\\\\b"}},
      {"p \"a\\\\\" b", {"p", "a\\", "b"}},
      {"p a\\\"b", {"p", "a\"b"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"\"\"\"", {"p", "\""}},
      {"p --path \"C:\\\\x y\\\\\" --name \"\"", {"p", "--path", "C:\\\\x y\\", "--name", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(proc::SplitCommandLine(c.line), c.argv) << c.line;
  }
}

TEST(ProcessTest, SpawnPassesArgvDirectoryAndSysroot) {
  testing_support::TestSysroot sysroot;
  auto out = sysroot.path() / "echo.json";
  ::setenv("ARGV_ECHO_OUT", out.c_str(), 1);
  std::filesystem::create_directories(sysroot.Host("C:\\work dir"));
  proc::SpawnOptions options;
  options.program = Tool("argv_echo").string();
  // argv[0] is passed as given, not replaced by the host program path, and the empty argument is
  // kept.
  options.argv = {"C:\\x\\argv_echo.exe", "a b", ""};
  // The Windows-style directory is mapped into the sysroot, and the child reports it as the
  // canonical host path.
  options.directory = "C:\\work dir";
  std::unique_ptr<proc::Process> child;
  ASSERT_EQ(proc::Spawn(options, &child), proc::kSuccess);
  ASSERT_TRUE(child->Wait(10000));
  EXPECT_EQ(child->ExitCode(), 0u);
  ::unsetenv("ARGV_ECHO_OUT");
  auto doc = ReadEcho(out);
  EXPECT_EQ(doc["argv"], nlohmann::json(options.argv));
  EXPECT_EQ(doc["cwd"], std::filesystem::canonical(sysroot.Host("C:\\work dir")).string());
  EXPECT_EQ(doc["sysroot"], sysroot.path().string());
}

// A descriptor some library left open without close-on-exec stays ours.
TEST(ProcessTest, ChildGetsNoDescriptorBeyondItsThree) {
  testing_support::TestSysroot sysroot;
  auto out = sysroot.path() / "echo.json";
  ::setenv("ARGV_ECHO_OUT", out.c_str(), 1);
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // no O_CLOEXEC
  proc::SpawnOptions options;
  options.program = Tool("argv_echo").string();
  std::unique_ptr<proc::Process> child;
  ASSERT_EQ(proc::Spawn(options, &child), proc::kSuccess);
  ASSERT_TRUE(child->Wait(10000));
  ::close(leaked[0]);
  ::close(leaked[1]);
  ::unsetenv("ARGV_ECHO_OUT");
  // The probe lists descriptors open beyond stdin, stdout and stderr, and the pipe made without
  // close-on-exec must not be among them.
  EXPECT_EQ(ReadEcho(out)["open_fds"], nlohmann::json::array());
}

TEST(ProcessTest, StartFailuresGiveWindowsCodes) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteFile("drives/c/plain.txt", "text");
  // A script without execute permission is refused as access denied.
  sysroot.WriteFile("drives/c/noexec.exe", "#!/bin/sh\nexit 0\n");
  sysroot.WriteFile("drives/c/garbage.exe", "this is no program\n");
  ::chmod(sysroot.Host("C:\\garbage.exe").c_str(), 0755);
  // A folder named like a program counts as access denied, not as missing.
  std::filesystem::create_directories(sysroot.Host("C:\\folder.exe"));
  struct Case {
    const char* program;
    uint32_t code;
  } cases[] = {
      {"C:\\missing\\Setup.exe", proc::kFileNotFound},
      {"C:\\noexec.exe", proc::kAccessDenied},
      {"C:\\garbage.exe", proc::kBadExeFormat},
      {"C:\\folder.exe", proc::kAccessDenied},
      {"regsvr32", proc::kFileNotFound},  // nothing in System32
      {"\\\\server\\share\\a.exe", proc::kFileNotFound},
  };
  for (const auto& c : cases) {
    proc::SpawnOptions options;
    options.program = c.program;
    std::unique_ptr<proc::Process> child;
    EXPECT_EQ(proc::Spawn(options, &child), c.code) << c.program;
    // On a failed start no Process object is handed out.
    EXPECT_EQ(child, nullptr);
  }
}

TEST(ProcessTest, LimitedWaitOnSleepingChildStillActive) {
  testing_support::TestSysroot sysroot;
  ::setenv("ARGV_ECHO_SLEEP_MS", "3000", 1);
  ::setenv("ARGV_ECHO_EXIT", "7", 1);
  proc::SpawnOptions options;
  options.program = Tool("argv_echo").string();
  std::unique_ptr<proc::Process> child;
  ASSERT_EQ(proc::Spawn(options, &child), proc::kSuccess);
  ::unsetenv("ARGV_ECHO_SLEEP_MS");
  ::unsetenv("ARGV_ECHO_EXIT");
  // A wait shorter than the child's 3 s sleep times out, and until the child ends its exit code
  // reads as still active.
  EXPECT_FALSE(child->Wait(100));
  EXPECT_EQ(child->ExitCode(), proc::kStillActive);
  EXPECT_TRUE(child->Terminate());
  ASSERT_TRUE(child->Wait(5000));
  // A terminated child reports 128 plus the signal number, here 9, so 137.
  EXPECT_EQ(child->ExitCode(), 128u + 9u);
}

// Ended, or a zombie waiting for whoever adopted it.
bool ProcessGone(pid_t pid) {
  // kill with signal 0 only checks whether the pid can be signalled, and a failure is taken as
  // gone.
  if (::kill(pid, 0) != 0) return true;
  const std::string text = testing_support::ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  // The name in /proc/<pid>/stat sits in parentheses and may itself hold ')' or spaces, so the
  // state letter is read after the last ')'. Z marks a zombie, and text with no ')' counts as
  // gone.
  size_t close = text.rfind(')');
  return close == std::string::npos || text.compare(close, 4, ") Z ") == 0;
}

TEST(ProcessTest, OwnGroupEndsWithItsChildren) {
  testing_support::TestSysroot sysroot;
  const auto pid_file = sysroot.path() / "grandchild.pid";
  proc::SpawnOptions options;
  options.program = "/bin/sh";
  // The shell starts a 60 s background sleep and writes its pid to a temporary file. It renames
  // that file, so the reader never sees a half-written pid, and then waits.
  options.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > '" + pid_file.string() + ".tmp'; mv '" +
                                       pid_file.string() + ".tmp' '" + pid_file.string() + "'; wait"};
  options.own_process_group = true;
  std::unique_ptr<proc::Process> child;
  ASSERT_EQ(proc::Spawn(options, &child), proc::kSuccess);
  // With own_process_group the child leads a new group whose id is its pid, apart from the test's
  // group.
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_NE(::getpgid(child->pid()), ::getpgrp());
  pid_t grandchild = 0;
  // Polls for up to 5 s, 500 times 10 ms, until the pid file holds a pid.
  for (int i = 0; i < 500 && grandchild <= 0; ++i) {
    std::ifstream(pid_file) >> grandchild;
    if (grandchild <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(grandchild, 0);
  // The background sleep inherits the child's group, so ending the group must reach it.
  EXPECT_EQ(::getpgid(grandchild), child->pid());

  EXPECT_TRUE(child->TerminateGroup());
  ASSERT_TRUE(child->Wait(5000));
  EXPECT_EQ(child->ExitCode(), 128u + 9u);
  bool gone = false;
  // The grandchild has a new parent and may linger as a zombie until that parent reaps it, which
  // ProcessGone accepts.
  for (int i = 0; i < 500 && !(gone = ProcessGone(grandchild)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
  // Once every member (the grandchild, and the shell's short-lived mv) has
  // been reaped too, by whoever adopted it at its own pace, nobody is left
  // to end.
  const pid_t group = child->pid();
  // kill on the negative group id with signal 0 probes whether any member is left, for up to 60 s.
  for (int i = 0; i < 6000 && ::kill(-group, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(::kill(-group, 0), 0) << "an ended member of the group was never reaped";
  // With no member left, ending the group reports failure.
  EXPECT_FALSE(child->TerminateGroup());
}

// A group leader that ended (and was reaped) within a wait leaves a helper
// of its group running: ending the group by the kept id still reaches it.
TEST(ProcessTest, GroupIsEndedAfterItsLeaderWasReaped) {
  testing_support::TestSysroot sysroot;
  const auto pid_file = sysroot.path() / "helper.pid";
  proc::SpawnOptions options;
  options.program = "/bin/sh";
  options.argv = {"/bin/sh", "-c", "sleep 60 & echo $! > '" + pid_file.string() + ".tmp'; mv '" +
                                       pid_file.string() + ".tmp' '" + pid_file.string() + "'"};
  options.own_process_group = true;
  std::unique_ptr<proc::Process> child;
  ASSERT_EQ(proc::Spawn(options, &child), proc::kSuccess);
  // The shell exits right after the rename and Wait reaps it, while its background sleep keeps the
  // group alive.
  ASSERT_TRUE(child->Wait(30000));
  EXPECT_EQ(child->ExitCode(), 0u);
  pid_t helper = 0;
  std::ifstream(pid_file) >> helper;
  ASSERT_GT(helper, 0);
  ASSERT_FALSE(ProcessGone(helper));
  EXPECT_EQ(::getpgid(helper), child->pid());

  // The group is signalled through the leader's pid kept in the Process, though that pid no longer
  // names a live process.
  EXPECT_TRUE(child->TerminateGroup());
  bool gone = false;
  for (int i = 0; i < 3000 && !(gone = ProcessGone(helper)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

TEST(ProcessTest, ChildStaysInOurGroupUnlessAsked) {
  testing_support::TestSysroot sysroot;
  ::setenv("ARGV_ECHO_SLEEP_MS", "3000", 1);
  proc::SpawnOptions options;
  options.program = Tool("argv_echo").string();
  std::unique_ptr<proc::Process> child;
  ASSERT_EQ(proc::Spawn(options, &child), proc::kSuccess);
  ::unsetenv("ARGV_ECHO_SLEEP_MS");
  // The child shares the test's group, so TerminateGroup returns false, since ending that group
  // would also end the test.
  EXPECT_EQ(::getpgid(child->pid()), ::getpgrp());
  EXPECT_FALSE(child->TerminateGroup());
  EXPECT_TRUE(child->Terminate());
  ASSERT_TRUE(child->Wait(5000));
}

TEST(ProcessTest, BareNameIsLookedUpInSystem32Only) {
  testing_support::TestSysroot sysroot;
  auto system32 = sysroot.Host("C:\\Windows\\System32");
  std::filesystem::create_directories(system32);
  std::filesystem::copy_file(Tool("argv_echo"), system32 / "regsvr32.exe");
  // A bare name is looked up in the sysroot's C:\Windows\System32 as name.exe.
  auto resolved = proc::ResolveProgram("regsvr32");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(*resolved, (system32 / "regsvr32.exe").string());
  // The probe exists in the build folder, but a bare name is never looked up there.
  EXPECT_FALSE(proc::ResolveProgram("argv_echo"));
}

TEST(ProcessTest, FindsLongNamedProgramOfItsOwnMachineOnly) {
  testing_support::TestSysroot other;
  ::setenv("ARGV_ECHO_SLEEP_MS", "20000", 1);
  proc::SpawnOptions options;
  options.program = Tool("velmars_long_named_sleeper").string();
  std::unique_ptr<proc::Process> elsewhere;
  ASSERT_EQ(proc::Spawn(options, &elsewhere), proc::kSuccess);
  {
    testing_support::TestSysroot sysroot;
    std::unique_ptr<proc::Process> here;
    ASSERT_EQ(proc::Spawn(options, &here), proc::kSuccess);
    ::unsetenv("ARGV_ECHO_SLEEP_MS");
    std::vector<pid_t> found;
    // Polls for up to 2 s until the child shows up.
    for (int i = 0; i < 200 && found.empty(); ++i) {
      // The search ignores case and matches the full program name rather than the 15-character
      // comm. It counts only the child spawned under the current sysroot, not the one under the
      // outer sysroot.
      found = proc::FindProcessesByName("VELMARS_long_named_sleeper");
      if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(found, std::vector<pid_t>{here->pid()});
    EXPECT_TRUE(proc::FindProcessesByName("velmars_long_na").empty());  // comm is cut there
    here->Terminate();
    here->Wait(5000);
    EXPECT_TRUE(proc::FindProcessesByName("velmars_long_named_sleeper").empty());
  }
  // With the inner sysroot gone, the outer one applies again and only its child is found.
  EXPECT_EQ(proc::FindProcessesByName("velmars_long_named_sleeper"), std::vector<pid_t>{elsewhere->pid()});
  elsewhere->Terminate();
  elsewhere->Wait(5000);
}

// A program the test user can run: a copy in its home.
std::filesystem::path CopyForUser(const testing_support::TestUser& user, const char* tool) {
  // The copy is owned by the user and is executable, so the dropped child can run it from a place
  // it may read.
  auto program = user.home() / tool;
  std::filesystem::copy_file(Tool(tool), program, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(::chown(program.c_str(), user.uid(), user.gid()), 0);
  ::chmod(program.c_str(), 0755);
  return program;
}

// Sets SUDO_UID, and sets SUDO_GID only when gid is not empty; an empty gid removes SUDO_GID.
void SetSudo(const std::string& uid, const std::string& gid) {
  ::setenv("SUDO_UID", uid.c_str(), 1);
  if (gid.empty()) {
    ::unsetenv("SUDO_GID");
  } else {
    ::setenv("SUDO_GID", gid.c_str(), 1);
  }
}

// Under sudo a child dropped to the invoking user gets that user's groups,
// HOME and home folder, never root's; a malformed id is refused, never cut
// down to another user's (or root's) id.
TEST(ProcessTest, ChildOfTheInvokingUserGetsItsGroupsHomeAndFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  testing_support::TestSysroot sysroot;
  testing_support::TestUser user;
  ASSERT_TRUE(user.ok());
  const auto program = CopyForUser(user, "argv_echo");
  const auto out = user.home() / "echo.json";
  ::setenv("ARGV_ECHO_OUT", out.c_str(), 1);
  const std::string uid = std::to_string(user.uid()), gid = std::to_string(user.gid());
  SetSudo(uid, gid);
  proc::SpawnOptions options;
  options.program = program.string();
  options.drop_to_invoking_user = true;
  std::unique_ptr<proc::Process> child;
  ASSERT_EQ(proc::Spawn(options, &child), proc::kSuccess);
  ASSERT_TRUE(child->Wait(10000));
  EXPECT_EQ(child->ExitCode(), 0u);
  auto doc = ReadEcho(out);
  EXPECT_EQ(doc["uid"], user.uid());
  EXPECT_EQ(doc["gid"], user.gid());
  // The groups must be exactly the user's primary and extra group, so none of root's groups
  // stayed.
  std::vector<gid_t> groups = doc["groups"];
  std::sort(groups.begin(), groups.end());
  std::vector<gid_t> expected = {user.gid(), user.extra_gid()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(doc["home"], user.home().string());
  // The child starts in the user's home folder rather than the spawner's folder.
  EXPECT_EQ(doc["cwd"], user.home().string());
  EXPECT_EQ(doc["open_fds"], nlohmann::json::array());

  // This is the uid plus 2^32, so for uid 1001 it is 4294968297. A parse cut to 32 bits would read
  // it as the user's own uid.
  const std::string wrapped = std::to_string((1ull << 32) + user.uid());
  const std::pair<std::string, std::string> malformed[] = {
      {"4294967296", gid}, {wrapped, gid}, {uid + "x", gid}, {" " + uid, gid}, {uid, gid + "x"}, {uid, "4294967296"}};
  for (const auto& [bad_uid, bad_gid] : malformed) {
    SCOPED_TRACE(bad_uid + " / " + bad_gid);
    std::filesystem::remove(out);
    SetSudo(bad_uid, bad_gid);
    std::unique_ptr<proc::Process> refused;
    EXPECT_EQ(proc::Spawn(options, &refused), proc::kAccessDenied);
    EXPECT_FALSE(std::filesystem::exists(out));
  }
  ::unsetenv("SUDO_UID");
  ::unsetenv("SUDO_GID");
  ::unsetenv("ARGV_ECHO_OUT");
}

// A program of another user may carry any name (and any VELMARS_SYSROOT):
// only root's, ours and, under sudo, the invoking user's count.
TEST(ProcessTest, FindByNameSeesOnlyTheUsersItActsFor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  testing_support::TestSysroot sysroot;
  testing_support::TestUser user;
  ASSERT_TRUE(user.ok());
  const auto program = CopyForUser(user, "velmars_long_named_sleeper");
  // Only SUDO_UID names the user here; SUDO_GID is removed.
  SetSudo(std::to_string(user.uid()), "");
  ::setenv("ARGV_ECHO_SLEEP_MS", "20000", 1);
  proc::SpawnOptions options;
  options.program = program.string();
  options.drop_to_invoking_user = true;
  std::unique_ptr<proc::Process> theirs;
  ASSERT_EQ(proc::Spawn(options, &theirs), proc::kSuccess);
  ::unsetenv("ARGV_ECHO_SLEEP_MS");
  std::vector<pid_t> found;
  for (int i = 0; i < 200 && found.empty(); ++i) {
    found = proc::FindProcessesByName("velmars_long_named_sleeper");
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(found, std::vector<pid_t>{theirs->pid()});  // the user root acts for
  ::unsetenv("SUDO_UID");
  EXPECT_TRUE(proc::FindProcessesByName("velmars_long_named_sleeper").empty());  // just another user
  theirs->Terminate();
  theirs->Wait(5000);
}

TEST(ProcessTest, CpuTimesAreReadable) {
  // System times must be readable and above zero. The 50 ms busy loop then gives this process CPU
  // time to report.
  auto system = proc::ReadSystemTimes();
  ASSERT_TRUE(system);
  EXPECT_GT(system->busy_and_idle, 0u);
  // volatile keeps the loop from being optimised away.
  volatile uint64_t spin = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  auto mine = proc::ReadProcessTimes(::getpid());
  ASSERT_TRUE(mine);
  EXPECT_GT(mine->kernel + mine->user, 0u);
  // A negative pid has no times.
  EXPECT_FALSE(proc::ReadProcessTimes(-5));
}

TEST(ProcessTest, LocaleComesFromLcAllThenLcCtypeThenLang) {
  ::setenv("LANG", "de_AT.UTF-8", 1);
  ::setenv("LC_CTYPE", "", 1);
  ::unsetenv("LC_ALL");
  // Language and country come from the first non-empty one of LC_ALL, LC_CTYPE and LANG, so the
  // empty LC_CTYPE is skipped.
  EXPECT_EQ(proc::LocaleLanguage(), "de");
  EXPECT_EQ(proc::LocaleCountry(), "AT");
  ::setenv("LC_CTYPE", "en_US", 1);
  EXPECT_EQ(proc::LocaleLanguage(), "en");
  EXPECT_EQ(proc::LocaleCountry(), "US");
  ::setenv("LC_ALL", "C.UTF-8", 1);
  // C.UTF-8 names no language, so both are absent.
  EXPECT_FALSE(proc::LocaleLanguage());
  EXPECT_FALSE(proc::LocaleCountry());
  ::setenv("LC_ALL", "fr", 1);
  EXPECT_EQ(proc::LocaleLanguage(), "fr");
  // fr has no country part.
  EXPECT_FALSE(proc::LocaleCountry());
}

}  // namespace
