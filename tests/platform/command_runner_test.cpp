/*
 * Tests RunCapture, which runs a command line without a shell and hands back its stdout and stderr
 * together as one string, or nothing when the command cannot be started. Each test first makes a
 * TestSysroot. The cases cover splitting the arguments, passing the sysroot to the child through
 * VELMARS_SYSROOT, keeping the caller's descriptors and blocked signals from the child, collecting
 * large output, finding bare names in the sysroot's System32, and a time limit that kills the
 * command but keeps what it already printed.
 */
#include "platform/command_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include <nlohmann/json.hpp>

#include "support/test_sysroot.h"

using namespace platform;
using namespace std::chrono_literals;

TEST(RunCapture, CollectsStdoutAndStderrInOrderWithoutAShell) {
  testing_support::TestSysroot sysroot;
  // For this string to match, both streams must go into one capture in the order they were
  // written, not into two buffers joined afterwards.
  auto out = RunCapture(R"(/bin/sh -c "echo one; echo two >&2; echo three")");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "one\ntwo\nthree\n");

  // Arguments are split by the Windows rules and reach the program as-is:
  // no shell expands $HOME or the glob.
  out = RunCapture(R"(/bin/echo "a  b" $HOME * "say \"hi\"")");
  ASSERT_TRUE(out);
  // The two spaces inside the quotes survive, \" turns into a literal quote, and $HOME and * come
  // through unchanged.
  EXPECT_EQ(*out, "a  b $HOME * say \"hi\"\n");
}

TEST(RunCapture, ChildBelongsToTheSameMachine) {
  testing_support::TestSysroot sysroot;
  // The child prints the variable as it sees it, so the match shows the sysroot path is in the
  // child's environment.
  auto out = RunCapture(R"(/bin/sh -c "printf %s \"$VELMARS_SYSROOT\"")");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, sysroot.path().string());
}

// What the caller holds open without close-on-exec, or blocks, is not the
// command's.
TEST(RunCapture, CommandGetsNoDescriptorOrBlockedSignalOfOurs) {
  testing_support::TestSysroot sysroot;
  // This descriptor is opened without O_CLOEXEC, so it would outlive exec unless RunCapture closes
  // it in the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  sigset_t blocked;
  sigemptyset(&blocked);
  // Only this thread's mask changes, and it is unblocked again right after the call so later tests
  // are not affected.
  sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  // grep reports its own process's blocked-signal mask, so all zeros means the SIGUSR1 block was
  // not passed on.
  auto out = RunCapture("/bin/grep SigBlk /proc/self/status");
  ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "SigBlk:\t0000000000000000\n");

  const auto echo = sysroot.path() / "echo.json";
  ::setenv("ARGV_ECHO_OUT", echo.c_str(), 1);
  // argv_echo writes what it sees as JSON to the file named by ARGV_ECHO_OUT, which is set just
  // before the run so the child inherits it.
  out = RunCapture((testing_support::BuildDir() / "tests/tools/proc_probe/argv_echo").string());
  ::unsetenv("ARGV_ECHO_OUT");
  ::close(leaked);
  ASSERT_TRUE(out);
  std::ifstream in(echo);
  // An empty open_fds list means the descriptor opened above did not reach the child.
  EXPECT_EQ(nlohmann::json::parse(in, nullptr, false)["open_fds"], nlohmann::json::array());
}

TEST(RunCapture, LargeOutputIsCollectedWhole) {
  testing_support::TestSysroot sysroot;
  // 300000 bytes is more than the 64 KiB default of a Linux pipe, so the child would block unless
  // its output is read while it is still running.
  auto out = RunCapture(R"(/bin/sh -c "head -c 300000 /dev/zero | tr '\0' x")");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->size(), 300000u);
  EXPECT_EQ(out->find_first_not_of('x'), std::string::npos);
}

TEST(RunCapture, MissingProgramOrEmptyLineGivesNothing) {
  testing_support::TestSysroot sysroot;
  // An empty line names no program, so nothing is run.
  EXPECT_FALSE(RunCapture(""));
  EXPECT_FALSE(RunCapture("/nonexistent/program --x"));
  // A bare name is looked up only in the machine's System32, which has no wmic.
  EXPECT_FALSE(RunCapture("wmic BaseBoard get Manufacturer"));
}

TEST(RunCapture, BareNameRunsFromSystem32) {
  testing_support::TestSysroot sysroot;
  // A shell script stands in for wmic.exe under the sysroot's C: drive folder, and Host maps the
  // C: path to that same file for the permissions call.
  sysroot.WriteFile("drives/c/Windows/System32/wmic.exe", "#!/bin/sh\nprintf 'Manufacturer  \\r\\nACME Boards\\r\\n'\n");
  std::filesystem::permissions(sysroot.Host("C:\\Windows\\System32\\wmic.exe"),
                               std::filesystem::perms::owner_all);
  auto out = RunCapture("wmic BaseBoard get Manufacturer");
  ASSERT_TRUE(out);
  // The CRLF endings come back unchanged, so no line-ending translation is done.
  EXPECT_EQ(*out, "Manufacturer  \r\nACME Boards\r\n");
}

TEST(RunCapture, CommandPastTheLimitIsKilledKeepingItsOutput) {
  testing_support::TestSysroot sysroot;
  auto start = std::chrono::steady_clock::now();
  // exec makes the sleep replace the shell, so the process that outlives the 300 ms limit is the
  // one that has to be killed.
  auto out = RunCapture(R"(/bin/sh -c "echo started; exec sleep 30")", 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "started\n");
  // 10 s is far below the 30 s sleep, so passing means the limit ended the command.
  EXPECT_LT(took, 10s);
}

TEST(RunCapture, ChildThatClosedItsOutputIsStillBounded) {
  testing_support::TestSysroot sysroot;
  auto start = std::chrono::steady_clock::now();
  // Closing both streams gives end-of-output long before the process exits, so the limit must
  // still hold after the pipe reaches EOF.
  auto out = RunCapture(R"(/bin/sh -c "echo bye; exec >&- 2>&-; exec sleep 30")", 300ms);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "bye\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(RunCapture, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  testing_support::TestSysroot sysroot;
  auto start = std::chrono::steady_clock::now();
  // The background sleep keeps a copy of the pipe open, so the call has to return when the shell
  // exits, not when the pipe closes.
  auto out = RunCapture(R"(/bin/sh -c "sleep 5 & echo parent done")");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "parent done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}
