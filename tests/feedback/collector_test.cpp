/*
 * Tests the feedback diagnosis collector: the name filters, CollectLogs copying with prefixes,
 * byte limits and a shared budget, refusal of links, the event-log export through a journal
 * program, the diagnosis report's rows, and CollectDiagnosis packing everything into a 7z archive.
 * CollectorTest gives each test a sysroot whose product environment comes from the MultiInst
 * singleton, reset before and after each test so no program path carries over. It also installs a
 * scripted journal program through VELMARS_JOURNALCTL, so exports do not depend on the host. Host
 * maps the environment's Windows-style paths into the sysroot, and archives are checked by listing
 * or extracting them with /usr/bin/7zz.
 */
#include "common/feedback/diagnosis/collector.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/process.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using testing_support::BuildDir;

TEST(VersionFolderNameTest, FourDottedNumbersWhole) {
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"1.2.3.4", true},   {"10.0.19045.3803", true}, {"1.2.3", false}, {"x1.2.3.4", false},
      {"1.2.3.4x", false}, {"1.2.3.4.5", false},      {"1..3.4", false}, {"", false},
      {"a.b.c.d", false},  {"0.0.0.0", true},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback::IsVersionFolderName(c.name), c.expected) << c.name;
}

// Matching is byte-exact and case-sensitive. ".log" must end the name, so "a.log.1" and "APP.LOG"
// fail while ".log" alone passes. The names with "tombstone_", "logcatd." and "context_menu_"
// pass, but "Tombstone" does not.
TEST(LogFileNameTest, SuffixesAndPrefixesByteExact) {
  struct Case {
    const char* name;
    bool expected;
  } cases[] = {
      {"a.log", true},        {"crash.xlog", true},      {"tombstone_01", true}, {"logcatd.1", true},
      {"context_menu_x", true}, {"APP.LOG", false},      {"a.log.1", false},     {"Tombstone", false},
      {"log", false},         {"diagnosis.txt", false},  {".log", true},
  };
  for (const auto& c : cases) EXPECT_EQ(feedback::IsLogFileName(c.name), c.expected) << c.name;
}

void Write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // any later read of the file.
  std::ofstream(file, std::ios::binary) << text;
}

std::string Read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> Names(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  // The error_code form turns a missing folder into an empty set instead of an exception.
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

// Sets VELMARS_* for the test's life.
class ScopedEnv {
 public:
  // The old value, if there is one, is saved here, so the destructor can restore it, or unset the
  // name if it was not set before.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; every caller in this file
  // passes a string literal.
  const char* name_;
  std::optional<std::string> old_;
};

// A machine with the product environment of an installed platform.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sysroot_.WriteJson("facts.json", {{"user_name", "tester"}});
    MultiInst::Instance().ResetForTesting();
    MultiInst::Instance().InitForProgram("PlayHarbor", "C:\\PH\\Application\\5.1.0.2\\PlayHarborInstaller.exe");
    // A journal program that answers at once, whatever runs on the host.
    journal_ = sysroot_.path() / "journalctl";
    // The script prints a cursor line that carries its first argument, so each exported file shows
    // which flag produced it (--user or --system).
    Write(journal_, "#!/bin/sh\necho \"__CURSOR=s;$1\"\n");
    ::chmod(journal_.c_str(), 0755);
    // This is held in an optional so that a test can reset() it, drop the override and fall back
    // to the host's journalctl.
    journal_env_.emplace("VELMARS_JOURNALCTL", journal_.string());
  }
  void TearDown() override { MultiInst::Instance().ResetForTesting(); }

  MultiInst& Env() { return MultiInst::Instance(); }
  fs::path Host(const std::string& windows_path) { return sysroot_.Host(windows_path); }
  fs::path Folder() {
    fs::path f = sysroot_.path() / "work";
    fs::create_directories(f);
    return f;
  }

  testing_support::TestSysroot sysroot_;
  fs::path journal_;
  std::optional<ScopedEnv> journal_env_;
};

TEST_F(CollectorTest, CollectLogsFiltersWalksAndFirstCopyWins) {
  fs::path src = sysroot_.path() / "src";
  Write(src / "a.log", "A");
  Write(src / "APP.LOG", "no");
  Write(src / "crash.xlog", "X");
  Write(src / "tombstone_01", "T");
  Write(src / "deep" / "er" / "logcatd.1", "L");
  Write(src / "readme.txt", "no");
  fs::path dest = Folder();
  // The walk descends into deep/er, yet every copy lands flat in dest as prefix plus file name.
  // APP.LOG and readme.txt fail the name filter and are skipped.
  feedback::CollectLogs("[t]", src, dest);
  EXPECT_EQ(Names(dest), (std::set<std::string>{"[t]a.log", "[t]crash.xlog", "[t]tombstone_01", "[t]logcatd.1"}));
  // A second source of the same target name is skipped.
  Write(sysroot_.path() / "other" / "a.log", "B");
  // A single file can also be a source. Its target "[t]a.log" already exists, so the first copy
  // ("A") stays.
  feedback::CollectLogs("[t]", sysroot_.path() / "other" / "a.log", dest);
  EXPECT_EQ(Read(dest / "[t]a.log"), "A");
  // A missing source does nothing.
  feedback::CollectLogs("[t]", sysroot_.path() / "missing", dest);
  EXPECT_EQ(Names(dest).size(), 4u);
}

// A log of 3 GB that takes no room (sparse) is copied only up to the limit,
// keeping its end, where the newest lines are.
TEST_F(CollectorTest, HugeSparseLogGivesABoundedCopyOfItsEnd) {
  const fs::path temp = Host(Env().GetTempDirectory(TempDirectory::Root));
  const fs::path log = temp / "velmars_install.log";
  Write(log, "oldest line\n");
  // 3 << 30 is 3221225472 bytes. resize_file extends the file as a hole, so the test uses almost
  // no disk.
  constexpr uint64_t kSize = 3ull << 30;
  const std::string newest = "older line\nnewest line\n";
  // Room is left for the tail, so that appending `newest` makes the size exactly kSize.
  fs::resize_file(log, kSize - newest.size());
  std::ofstream(log, std::ios::binary | std::ios::app) << newest;
  ASSERT_EQ(fs::file_size(log), kSize);

  const fs::path dest = Folder();
  feedback::CollectLogs("[t]", log, dest);
  const fs::path copy = dest / "[t]velmars_install.log";
  ASSERT_TRUE(fs::exists(copy));
  EXPECT_LE(fs::file_size(copy), feedback::kCollectedFileLimit);
  // The lower bound shows the copy fills nearly the whole limit, within 64 KiB of it, rather than
  // being a small piece.
  EXPECT_GT(fs::file_size(copy), feedback::kCollectedFileLimit - 65536);
  std::ifstream in(copy, std::ios::binary);
  // The last bytes of the copy must be the file's last lines, which shows the end was kept and not
  // the start.
  in.seekg(-static_cast<std::streamoff>(newest.size()), std::ios::end);
  std::string end(newest.size(), '\0');
  in.read(end.data(), static_cast<std::streamsize>(end.size()));
  EXPECT_EQ(end, newest);

  // The whole diagnosis: the archive holds the same bounded copy.
  std::string archive = Env().GetTempDirectory(TempDirectory::Root) + "PlayHarborDiagnosis-4.7z";
  ASSERT_TRUE(feedback::CollectDiagnosis(archive, {}));
  std::string listing;
  ASSERT_EQ(testing_support::RunProgram({"/usr/bin/7zz", "l", "-ba", "-slt", Host(archive).string()}, &listing), 0);
  const size_t entry = listing.find("Path = [temp-install]velmars_install.log");
  ASSERT_NE(entry, std::string::npos) << listing;
  // The search for "Size = " starts at the log's entry, so the value read belongs to that entry
  // and not to an earlier one.
  const size_t size_at = listing.find("Size = ", entry);
  ASSERT_NE(size_at, std::string::npos);
  // The number starts 7 characters after "Size = ", and stoull stops at the newline that ends it.
  EXPECT_LE(std::stoull(listing.substr(size_at + 7)), feedback::kCollectedFileLimit);
}

// Files are copied in order until the collection's limit is spent; the one
// that meets it keeps its end from its first whole line, and later ones are
// left out.
TEST_F(CollectorTest, CollectionStopsAtItsLimit) {
  const fs::path src = sysroot_.path() / "src";
  std::string lines;
  // "line-000" plus one digit plus "\n" is 10 bytes, so each file holds 100.
  for (int i = 0; i < 10; ++i) lines += "line-000" + std::to_string(i) + "\n";  // 10 bytes each
  Write(src / "a.log", lines);
  Write(src / "b.log", lines);
  Write(src / "c.log", lines);
  const fs::path dest = Folder();
  // The budget is 225: a.log and b.log take 100 each, which leaves 25 for c.log.
  feedback::CollectionBudget budget(100 + 100 + 25);
  feedback::CollectLogs("[t]", src, dest, &budget);
  EXPECT_EQ(Names(dest), (std::set<std::string>{"[t]a.log", "[t]b.log", "[t]c.log"}));
  EXPECT_EQ(Read(dest / "[t]a.log"), lines);
  // The last 25 bytes of c.log are "0007\nline-0008\nline-0009\n". The piece up to the first
  // newline ("0007\n", 5 bytes) is dropped, so 20 bytes are written. The dropped bytes are not
  // charged, which leaves 225 − 200 − 20 = 5.
  EXPECT_EQ(Read(dest / "[t]c.log"), "line-0008\nline-0009\n");
  EXPECT_EQ(budget.left(), 5u);

  // A piece without a whole line in it stays as it is.
  Write(sysroot_.path() / "one" / "e.log", "0123456789\n");
  // With 5 bytes left, the tail of "0123456789\n" is "6789\n". Its only newline is its last byte,
  // so there is no whole line to cut at and the piece is kept as it is, spending the budget to 0.
  feedback::CollectLogs("[e]", sysroot_.path() / "one" / "e.log", dest, &budget);
  EXPECT_EQ(Read(dest / "[e]e.log"), "6789\n");
  EXPECT_EQ(budget.left(), 0u);
  // Nothing is left for a later file.
  Write(sysroot_.path() / "one" / "f.log", "f\n");
  // With the budget at 0, the target file is not created at all.
  feedback::CollectLogs("[f]", sysroot_.path() / "one" / "f.log", dest, &budget);
  EXPECT_FALSE(fs::exists(dest / "[f]f.log"));
}

TEST_F(CollectorTest, NoLinkIsFollowed) {
  fs::path secret = sysroot_.path() / "secret";
  Write(secret / "passwords.log", "TOPSECRET");
  fs::path src = sysroot_.path() / "logs";
  Write(src / "real.log", "ok");
  // The source folder holds both a link to a file and a link to a folder, and only real.log is
  // copied.
  fs::create_symlink(secret / "passwords.log", src / "planted.log");
  fs::create_directory_symlink(secret, src / "linked_dir");
  fs::path dest = Folder();
  feedback::CollectLogs("[t]", src, dest);
  EXPECT_EQ(Names(dest), (std::set<std::string>{"[t]real.log"}));
  // A source that is itself a link is not taken either.
  fs::create_symlink(secret / "passwords.log", sysroot_.path() / "single.log");
  feedback::CollectLogs("[s]", sysroot_.path() / "single.log", dest);
  feedback::CollectLogs("[d]", sysroot_.path() / "linked_logs", dest);
  EXPECT_EQ(Names(dest), (std::set<std::string>{"[t]real.log"}));
}

TEST_F(CollectorTest, EventLogsFromTheJournals) {
  fs::path dest = Folder();
  testing::internal::CaptureStdout();
  feedback::ExportEventLogs(dest);
  // A successful export prints nothing.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  // The script's output shows that Application.evtx came from the --user call and System.evtx from
  // the --system call.
  EXPECT_EQ(Read(dest / "Application.evtx"), "__CURSOR=s;--user\n");
  EXPECT_EQ(Read(dest / "System.evtx"), "__CURSOR=s;--system\n");
}

TEST_F(CollectorTest, EventLogFailuresArePrintedAndTheOtherStillRuns) {
  // The rewritten script fails only for --user. The System export must still run after the
  // Application export fails.
  Write(journal_, "#!/bin/sh\n[ \"$1\" = --user ] && exit 1\necho system\n");
  fs::path dest = Folder();
  testing::internal::CaptureStdout();
  feedback::ExportEventLogs(dest);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "EvtExportLog failed for initial export with 31.\n");
  EXPECT_EQ(Read(dest / "System.evtx"), "system\n");

  // When the program does not exist, both exports fail, and each prints its own line.
  ScopedEnv missing("VELMARS_JOURNALCTL", (sysroot_.path() / "no-journalctl").string());
  testing::internal::CaptureStdout();
  feedback::ExportEventLogs(Folder());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "EvtExportLog failed for initial export with 2.\nEvtExportLog failed for initial export with 2.\n");
}

TEST_F(CollectorTest, HostJournalWithoutEntriesGivesEmptyExports) {
  journal_env_.reset();
  // Without the override the host's journalctl is used, so the test is skipped when the host has
  // none.
  if (!fs::exists("/usr/bin/journalctl")) GTEST_SKIP() << "no journalctl";
  fs::path dest = Folder();
  testing::internal::CaptureStdout();
  feedback::ExportEventLogs(dest);
  std::string printed = testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(fs::is_regular_file(dest / "System.evtx"));
  EXPECT_TRUE(fs::is_regular_file(dest / "Application.evtx"));
}

// The report's lines, split at CRLF (a lone LF would stay inside a line).
std::vector<std::string> ReportLines(const fs::path& file) {
  std::string text = Read(file);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start) + "<no CRLF>");
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST_F(CollectorTest, DiagnosisLogRowsInOrder) {
  fs::path dest = Folder();
  feedback::WriteDiagnosisLog(dest);
  std::vector<std::string> lines = ReportLines(dest / "diagnosis.log");
  // The report needs at least 3 leading rows plus the 20 checked from MainVersion on, which makes
  // 23.
  ASSERT_GE(lines.size(), 23u);
  EXPECT_EQ(lines[0].rfind("CPU: ", 0), 0u);
  EXPECT_EQ(lines[1], "windows version: 10.0.19045");
  EXPECT_EQ(lines[2], "GPU: ");
  size_t i = 3;
  while (i < lines.size() && lines[i].rfind("MainVersion: ", 0) != 0) ++i;
  ASSERT_LT(i, lines.size());
  const std::vector<std::string> expected_after = {
      "MainVersion: " + Env().GetMainVersion(),
      "VelmarsVersion: " + Env().GetComponentVersion(ComponentType::PlayHarborEmulator),
      "ImageVersion: " + Env().GetComponentVersion(ComponentType::Image),
      "KilnVersion: " + Env().GetComponentVersion(ComponentType::PlayHarborBox),
  };
  for (size_t k = 0; k < expected_after.size(); ++k) EXPECT_EQ(lines[i + k], expected_after[k]);
  // The GUID row is "GUID: " followed by exactly 32 characters.
  EXPECT_EQ(lines[i + 4].size(), std::string("GUID: ").size() + 32);
  EXPECT_EQ(lines[i + 5], "ChannelId: 2000");
  EXPECT_EQ(lines[i + 6], "env detect desc: ");
  // Nine facts in the ANSI code page (936 by default), then the processes.
  EXPECT_EQ(lines[i + 7].rfind(Utf8ToAnsi("操作系统") + ": Microsoft Windows 10 64", 0), 0u);
  EXPECT_EQ(lines[i + 10].rfind(Utf8ToAnsi("内存") + ": ", 0), 0u);
  EXPECT_EQ(lines[i + 15], Utf8ToAnsi("性能配置") + ": ");
  EXPECT_EQ(lines[i + 16], "MorrowkilnHeadless.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[i + 17], "PlayHarborEmulator.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[i + 18], "PlayHarbor.exe cpu:-1 private memory:0");
  EXPECT_EQ(lines[i + 19].rfind("system cpu usage:", 0), 0u);
  // The report ends right after the system cpu usage row, with nothing more.
  EXPECT_EQ(lines.size(), i + 20);
  EXPECT_EQ(Read(dest / "diagnosis.log").find("操作系统"), std::string::npos);
}

TEST_F(CollectorTest, DiagnosisLogWithoutDisplayAdapterGoesOnToVersions) {
  // A PCI class starting with 0x03 marks a display controller. Any such device would fill the GPU
  // row, so the test skips.
  if (fs::exists("/sys/bus/pci/devices")) {
    for (const auto& e : fs::directory_iterator("/sys/bus/pci/devices")) {
      std::string cls = Read(e.path() / "class");
      if (cls.rfind("0x03", 0) == 0) GTEST_SKIP() << "this machine has a display adapter";
    }
  }
  fs::path dest = Folder();
  feedback::WriteDiagnosisLog(dest);
  std::vector<std::string> lines = ReportLines(dest / "diagnosis.log");
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[2], "GPU: ");
  EXPECT_EQ(lines[3].rfind("MainVersion: ", 0), 0u);
}

// A stand-in started under `host_path` (a name the report looks for).
std::unique_ptr<platform::proc::Process> StartStandIn(const fs::path& host_path) {
  fs::create_directories(host_path.parent_path());
  fs::copy_file(BuildDir() / "tests/tools/proc_probe/argv_echo", host_path, fs::copy_options::overwrite_existing);
  ::setenv("ARGV_ECHO_SLEEP_MS", "20000", 1);
  platform::proc::SpawnOptions options;
  options.program = host_path.string();
  std::unique_ptr<platform::proc::Process> process;
  EXPECT_EQ(platform::proc::Spawn(options, &process), 0u);
  ::unsetenv("ARGV_ECHO_SLEEP_MS");
  return process;
}

TEST_F(CollectorTest, RunningProcessesAreMeasured) {
  auto kiln = StartStandIn(sysroot_.path() / "bin" / "MorrowkilnHeadless.exe");
  auto natter = StartStandIn(sysroot_.path() / "Velmars" / "NatterAppEx.exe");
  auto stranger = StartStandIn(sysroot_.path() / "other" / "NatterAppHost.exe");
  ASSERT_TRUE(kiln && natter && stranger);
  // The pause gives the three processes time to run before they are measured.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  fs::path dest = Folder();
  feedback::WriteDiagnosisLog(dest);
  std::vector<std::string> lines = ReportLines(dest / "diagnosis.log");
  std::vector<std::string> rows;
  for (const auto& l : lines) {
    if (l.find(" cpu:") != std::string::npos) rows.push_back(l);
  }
  // There are three fixed process rows plus NatterAppEx.exe. NatterAppHost.exe, which lies outside
  // a Velmars path, gets no row.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].rfind("MorrowkilnHeadless.exe cpu:", 0), 0u);
  // A running process is really measured, so its row shows neither cpu:-1 nor private memory:0,
  // the values of an absent one.
  EXPECT_EQ(rows[0].find("cpu:-1"), std::string::npos);
  EXPECT_EQ(rows[0].find("private memory:0"), std::string::npos);
  EXPECT_EQ(rows[3].rfind("NatterAppEx.exe cpu:", 0), 0u);  // only the one under a Velmars path
  EXPECT_EQ(rows[3].find("private memory:0"), std::string::npos);
  for (auto* p : {&kiln, &natter, &stranger}) (*p)->Terminate();
}

TEST_F(CollectorTest, CollectsPacksAndRemovesTheWorkFolder) {
  fs::path client = Host(Env().GetComponentDirectory(ComponentType::PlayHarborEmulator, true));
  Write(client / "1.2.3.4" / "logs" / "client.log", "client");
  Write(client / "1.2.3.4" / "logs" / "APP.LOG", "no");
  Write(client / "1.2.3.4" / "render" / "gl.log", "render");
  Write(client / "1.2.3.4" / "ezo_main.log", "ezo");
  Write(client / "1.2.3.4" / "velmars_drv.log", "drv");
  Write(client / "1.2.3.4" / "other.log", "no");
  Write(client / "1.2.3" / "logs" / "short.log", "no");
  Write(client / "x1.2.3.4" / "logs" / "prefixed.log", "no");
  fs::path tovimo = Host(Env().GetComponentDirectory(ComponentType::Tovimo, true));
  Write(tovimo / "2.0.0.1" / "logs" / "t.log", "tovimo");
  fs::path data = Host(Env().GetDataDirectory());
  // Both components have a folder named "same", so both copies would be "[setup-same]s.log". The
  // copy from A, collected first, wins.
  Write(data / "Component" / "A" / "same" / "logs" / "s.log", "first");
  Write(data / "Component" / "B" / "same" / "logs" / "s.log", "second");
  Write(data / "qelvo_data" / "log" / "q.log", "qelvo");
  fs::path app = Host(Env().GetAppDataDirectory());
  Write(app / "logcatd.0", "android");
  Write(app / "logs" / "e.log", "ezo-app");
  fs::path temp = Host(Env().GetTempDirectory(TempDirectory::Root));
  Write(temp / "velmars_install.log", "install");
  Write(temp / "CEF_Velmars.log", "cef");
  Write(Host(Env().GetUserDataDirectory(UserDataDirectory::ContextMenu, true)) / "context_menu_1", "menu");
  // A link planted among the logs must not carry its target along.
  Write(sysroot_.path() / "secret.txt", "TOPSECRET");
  fs::create_symlink(sysroot_.path() / "secret.txt", client / "1.2.3.4" / "logs" / "planted.log");
  // Nor a second name of it.
  fs::create_hard_link(sysroot_.path() / "secret.txt", data / "Component" / "A" / "same" / "logs" / "hard.log");

  fs::path extra_dir = sysroot_.path() / "extra";
  fs::create_directories(extra_dir);
  std::ofstream(extra_dir / "too_big.bin").close();
  // A file of exactly kExtraFileSizeLimit bytes is left out, one byte smaller is taken, and a
  // missing extra file is ignored.
  fs::resize_file(extra_dir / "too_big.bin", feedback::kExtraFileSizeLimit);
  std::ofstream(extra_dir / "just_fits.bin").close();
  fs::resize_file(extra_dir / "just_fits.bin", feedback::kExtraFileSizeLimit - 1);

  std::string archive = Env().GetTempDirectory(TempDirectory::Root) + "PlayHarborDiagnosis-1.7z";
  // A file already sits at the archive path, and the listing must still hold only what this
  // collection packed.
  Write(Host(archive), "stale");
  ASSERT_TRUE(feedback::CollectDiagnosis(
      archive, {(extra_dir / "too_big.bin").string(), (extra_dir / "just_fits.bin").string(),
                (extra_dir / "missing.bin").string()}));

  std::string listing;
  ASSERT_EQ(testing_support::RunProgram({"/usr/bin/7zz", "l", "-ba", "-slt", Host(archive).string()}, &listing), 0);
  std::set<std::string> entries;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Path = ", 0) == 0) entries.insert(line.substr(7));
  }
  // Extra files keep their bare names, while every collected log carries the prefix of the place
  // it came from. other.log, APP.LOG, short.log, prefixed.log and both linked names are absent.
  EXPECT_EQ(entries, (std::set<std::string>{
                         "diagnosis.log", "Application.evtx", "System.evtx", "[setup-same]s.log",
                         "[velmars-1.2.3.4]client.log", "[tovimo-2.0.0.1]t.log", "[ezo-1.2.3.4]gl.log",
                         "[ezo-1.2.3.4]ezo_main.log", "[ezo-1.2.3.4]velmars_drv.log", "[ezo_android]logcatd.0",
                         "[ezo]e.log", "[temp-install]velmars_install.log", "[temp-cef]CEF_Velmars.log",
                         "[qelvo]q.log", "[context_menu]context_menu_1", "just_fits.bin"}));

  fs::path out = sysroot_.path() / "unpacked";
  ASSERT_EQ(testing_support::RunProgram({"/usr/bin/7zz", "x", "-o" + out.string(), Host(archive).string()}), 0);
  EXPECT_EQ(Read(out / "[setup-same]s.log"), "first");
  EXPECT_EQ(Read(out / "[temp-install]velmars_install.log"), "install");
  // Nothing anywhere in the archive came through the planted links.
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(Read(e.path()).find("TOPSECRET"), std::string::npos);
  // The user's logs are the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(Host(archive).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // No work folder with the archive's prefix may remain in the temp folder once packing is done.
  for (const auto& e : fs::directory_iterator(Host(Env().GetTempDirectory(TempDirectory::Root)))) {
    EXPECT_EQ(e.path().filename().string().rfind("PlayHarborDiagnosis-", 0) == 0 && fs::is_directory(e.path()), false)
        << e.path();
  }
}

// The user's logs are packed only where no other user can reach in.
TEST_F(CollectorTest, FolderOthersMayWriteGetsNoArchive) {
  const fs::path temp = Host(Env().GetTempDirectory(TempDirectory::Root));
  Write(temp / "velmars_install.log", "install");
  ::chmod(temp.c_str(), 0777);
  std::string archive = Env().GetTempDirectory(TempDirectory::Root) + "PlayHarborDiagnosis-3.7z";
  EXPECT_FALSE(feedback::CollectDiagnosis(archive, {}));
  EXPECT_EQ(Names(temp), (std::set<std::string>{"velmars_install.log"}));
}

TEST_F(CollectorTest, WithoutTheEngineNoArchiveAndNoWorkFolder) {
  // VELMARS_7ZZ points at a program that does not exist, so packing cannot run.
  ScopedEnv engine("VELMARS_7ZZ", (sysroot_.path() / "no-7zz").string());
  std::string archive = Env().GetTempDirectory(TempDirectory::Root) + "PlayHarborDiagnosis-2.7z";
  EXPECT_FALSE(feedback::CollectDiagnosis(archive, {}));
  EXPECT_FALSE(fs::exists(Host(archive)));
  for (const auto& e : fs::directory_iterator(Host(Env().GetTempDirectory(TempDirectory::Root)))) {
    // A failed packing leaves neither the archive nor a work folder behind.
    EXPECT_NE(e.path().filename().string().rfind("PlayHarborDiagnosis", 0), 0u) << e.path();
  }
}

}  // namespace
