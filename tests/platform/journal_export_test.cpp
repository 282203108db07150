/*
 * Tests ExportJournal by naming, in VELMARS_JOURNALCTL, a shell script written into a temporary
 * sysroot, so each test decides what the journal program does. Program writes and marks the script
 * executable and sets the variable; TearDown clears it so no later test inherits the override. The
 * tests check the arguments passed and the export written, the results for a failing, hanging or
 * absent program, that no descriptor of the test reaches the program, and that a link at the
 * target is not written through.
 */
#include "platform/journal_export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, because the failed stream yields no
// characters.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A journal program of the test's own, named by VELMARS_JOURNALCTL.
class JournalExportTest : public ::testing::Test {
 protected:
  // The ofstream is a temporary, flushed and closed at the end of its statement, so the script is
  // complete before chmod and before any run.
  void Program(const std::string& script) {
    std::ofstream(program_) << "#!/bin/sh\n" << script;
    ::chmod(program_.c_str(), 0755);
    ::setenv("VELMARS_JOURNALCTL", program_.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VELMARS_JOURNALCTL"); }

  testing_support::TestSysroot sysroot_;
  // These paths use sysroot_, so it must stay declared above them for member initialisation order.
  fs::path program_ = sysroot_.path() / "journalctl";
  fs::path target_ = sysroot_.path() / "System.evtx";
};

TEST_F(JournalExportTest, ArgumentsAndOutput) {
  // The script echoes its arguments, so the export holds the exact command line; 72 hours becomes
  // --since=-72h.
  Program("echo \"$@\"\n");
  EXPECT_EQ(platform::ExportJournal(platform::Journal::System, 72, target_), 0u);
  EXPECT_EQ(ReadText(target_), "--system -o export --since=-72h -q --no-pager\n");
  EXPECT_EQ(platform::ExportJournal(platform::Journal::User, 1, target_), 0u);
  EXPECT_EQ(ReadText(target_), "--user -o export --since=-1h -q --no-pager\n");
}

TEST_F(JournalExportTest, FailuresAndTheTimeLimit) {
  Program("exit 1\n");
  EXPECT_EQ(platform::ExportJournal(platform::Journal::System, 72, target_), 31u);
  // The script prints, then replaces itself with a 30 s sleep, which the 300 ms limit must cut
  // short.
  Program("echo partial\nexec sleep 30\n");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(platform::ExportJournal(platform::Journal::System, 72, target_, 300ms), 1460u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ::setenv("VELMARS_JOURNALCTL", (sysroot_.path() / "missing").c_str(), 1);
  EXPECT_EQ(platform::ExportJournal(platform::Journal::System, 72, target_), 2u);
}

// The journal program writes only to the export: nothing else of ours that
// is open reaches it.
TEST_F(JournalExportTest, ProgramGetsNoDescriptorOfOurs) {
  // Opened without O_CLOEXEC, so a forked program would inherit it unless ExportJournal closes it.
  const int leaked = ::open(target_.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(leaked, 0);
  ::setenv("VELMARS_JOURNALCTL", (testing_support::BuildDir() / "tests/tools/proc_probe/argv_echo").c_str(), 1);
  ::setenv("ARGV_ECHO_OUT", (sysroot_.path() / "echo.json").c_str(), 1);
  EXPECT_EQ(platform::ExportJournal(platform::Journal::System, 72, target_), 0u);
  ::unsetenv("ARGV_ECHO_OUT");
  ::close(leaked);
  std::ifstream in(sysroot_.path() / "echo.json");
  // With exceptions off, unparsable output gives a discarded value, which differs from an empty
  // array and fails the check.
  EXPECT_EQ(nlohmann::json::parse(in, nullptr, false)["open_fds"], nlohmann::json::array());
}

TEST_F(JournalExportTest, ALinkAtTheTargetIsNotFollowed) {
  Program("echo entries\n");
  fs::path elsewhere = sysroot_.path() / "elsewhere";
  std::ofstream(elsewhere) << "keep";
  fs::create_symlink(elsewhere, target_);
  EXPECT_EQ(platform::ExportJournal(platform::Journal::System, 72, target_), 82u);
  EXPECT_EQ(ReadText(elsewhere), "keep");
}

}  // namespace
