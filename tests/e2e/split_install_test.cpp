// A caller that downloads first and installs later: the download-only run
// keeps the component list in OTable.db, the install-only run takes it from
// there, checks the packages and removes the row; a stop from a later
// installer over IPC cancels a running download.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "e2e_install_env.h"

namespace e2e {
namespace {

// Runs the installer split into a download-only run (--install-action 1) and a later install-only
// run (--install-action 2) for the Toolbay SDK caller. The first run stores the channel's
// component list as a row of OTable.db. The second reads that row instead of asking the gateway,
// checks the package md5, and removes the row on success while keeping it after a failure. The
// parameterized cases edit the stored row with SQLite JSON functions and check that install-only
// fails while a full run falls back to the gateway. The last tests slow the download and cancel it
// by an IPC stop query, by SIGTERM, or by a full run of the same channel, each ending with exit
// code 102.
const std::vector<std::string> kSdk = {"--sdk-product", "Toolbay"};

// Takes args by value, so the caller's list is untouched and the extra options go last:
// With({"--install-action", "1"}, kSdk) gives {"--install-action", "1", "--sdk-product",
// "Toolbay"}.
std::vector<std::string> With(std::vector<std::string> args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Yields the row's key when the stored list exists and "" otherwise, whether the database is
// missing or holds no such row. Only the first OTable.db found is queried.
std::string StoredRow(InstallEnv& env) {
  auto tables = env.FindFiles("OTable.db");
  if (tables.empty()) return "";
  return InstallEnv::Sql(tables[0], "SELECT key FROM configs WHERE key='oem.channel.client_update_info.2077'");
}

TEST(SplitInstallTest, DownloadOnlyThenInstallOnly) {
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();

  ASSERT_EQ(env.RunSilent(With({"--install-action", "1"}, kSdk)), 0) << env.Log();
  EXPECT_EQ(StoredRow(env), "oem.channel.client_update_info.2077");
  // One copy is the archive served from packages_dir and the other is the download, the same split
  // the swap loop below relies on.
  EXPECT_EQ(env.FindFiles("playharbor_main.7z").size(), 2u);  // served and downloaded
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
  EXPECT_TRUE(env.FindFiles(".lnk").empty());
  // The gateway was asked once; the install-only run must not raise this count.
  EXPECT_EQ(env.ComponentRequests(), 1u);

  ASSERT_EQ(env.RunSilent(With({"--install-action", "2"}, kSdk)), 0) << env.Log();
  EXPECT_EQ(env.ComponentRequests(), 1u);  // the list came from OTable.db
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), 1u);
  EXPECT_EQ(StoredRow(env), "");
  EXPECT_FALSE(env.Registry("HKLM", "SOFTWARE\\Corvane\\PlayHarbor", "InstallPath").empty());
  EXPECT_GE(env.FindFiles(".lnk").size(), 1u);
}

// Edits of the stored list that leave no main client to install.
struct StoredListCase {
  std::string name;
  std::string json_edit;  // SQL expression over the row's `value`
};

// Lets gtest name a failing parameter by its case name instead of dumping the struct's bytes.
void PrintTo(const StoredListCase& c, std::ostream* os) { *os << c.name; }

// One edit empties the components array. The other sets the first component's type to 3. Both
// leave the version alone.
const StoredListCase kUnusableStoredLists[] = {
    {"NoComponent", "json_set(value, '$.components', json('[]'))"},
    {"NoMainComponent", "json_set(value, '$.components[0].type', 3)"},
};

// A download-only run, then its stored list edited.
void DownloadOnlyThenEditTheStoredList(InstallEnv& env, const std::string& json_edit) {
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  ASSERT_EQ(env.RunSilent(With({"--install-action", "1"}, kSdk)), 0) << env.Log();
  auto tables = env.FindFiles("OTable.db");
  ASSERT_EQ(tables.size(), 1u);
  // The expression is spliced into the UPDATE as SQL, so it is evaluated against the stored value.
  // The check below confirms the version is unchanged, so the edit touched only the components.
  InstallEnv::Sql(tables[0], "UPDATE configs SET value = " + json_edit +
                                 " WHERE key='oem.channel.client_update_info.2077'");
  EXPECT_EQ(InstallEnv::Sql(tables[0], "SELECT json_extract(value, '$.version') FROM configs WHERE "
                                       "key='oem.channel.client_update_info.2077'"),
            kVersion);
}

class UnusableStoredListTest : public ::testing::TestWithParam<StoredListCase> {};

TEST_P(UnusableStoredListTest, InstallOnlyFailsAndRegistersNothing) {
  InstallEnv env;
  ASSERT_NO_FATAL_FAILURE(DownloadOnlyThenEditTheStoredList(env, GetParam().json_edit));

  // Exit code 6 marks an unusable stored list. The checks that follow show no new gateway request,
  // no Setup.exe run, no product files and no registry values.
  EXPECT_EQ(env.RunSilent(With({"--install-action", "2"}, kSdk)), 6) << env.Log();
  EXPECT_NE(env.Log().find("stored component list has no main component"), std::string::npos) << env.Log();
  EXPECT_EQ(env.ComponentRequests(), 1u);
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
  EXPECT_TRUE(env.FindFiles("PlayHarborEmulator.exe").empty());
  const std::string base = "SOFTWARE\\Corvane\\PlayHarbor";
  EXPECT_TRUE(env.Registry("HKLM", base, "InstallPath").empty());
  EXPECT_TRUE(env.Registry("HKLM", base, "Version").empty());
  EXPECT_TRUE(env.Registry("HKCU", base, "Version").empty());
  EXPECT_TRUE(
      env.Registry("HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\PlayHarbor", "DisplayVersion")
          .empty());
  EXPECT_EQ(StoredRow(env), "oem.channel.client_update_info.2077");  // kept after a failure
}

// A full run does not take an unusable stored list: it asks the gateway.
TEST_P(UnusableStoredListTest, FullRunAsksTheGatewayInstead) {
  InstallEnv env;
  ASSERT_NO_FATAL_FAILURE(DownloadOnlyThenEditTheStoredList(env, GetParam().json_edit));

  ASSERT_EQ(env.RunSilent(kSdk), 0) << env.Log();
  EXPECT_NE(env.Log().find("stored component list has no main component; asking the gateway"), std::string::npos)
      << env.Log();
  // Two requests: one from the download-only run, one from the full run's fallback to the gateway.
  EXPECT_EQ(env.ComponentRequests(), 2u);
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, UnusableStoredListTest, ::testing::ValuesIn(kUnusableStoredLists),
                         [](const ::testing::TestParamInfo<StoredListCase>& info) { return info.param.name; });

TEST(SplitInstallTest, InstallOnlyRefusesAPackageThatChangedSinceTheDownload) {
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  ASSERT_EQ(env.RunSilent(With({"--install-action", "1"}, kSdk)), 0) << env.Log();

  // Swap the downloaded package for another archive of the same name.
  for (const auto& file : env.FindFiles("playharbor_main.7z")) {
    // Skips the original in packages_dir and replaces only the downloaded copy with an archive of
    // another version, so its md5 no longer matches the stored list and install-only ends with
    // code 7.
    if (file.parent_path() == env.packages_dir()) continue;
    testing_support::PackageSpec other;
    other.setup_exit_code = 0;
    other.version = "6.6.6.6";
    auto built = testing_support::BuildPackage(env.sysroot().path() / "other", other);
    fs::copy_file(built.file, file, fs::copy_options::overwrite_existing);
  }

  EXPECT_EQ(env.RunSilent(With({"--install-action", "2"}, kSdk)), 7) << env.Log();
  EXPECT_NE(env.Log().find("compare md5 fail"), std::string::npos);
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
  EXPECT_EQ(StoredRow(env), "oem.channel.client_update_info.2077");  // kept after a failure
}

TEST(SplitInstallTest, StopQueryDuringTheDownloadCancelsTheRun) {
  InstallEnv env;
  testing_support::PackageSpec spec;
  // 4 << 20 is 4,194,304 bytes of padding, so at the 100k rate the download is still running when
  // the stop arrives.
  spec.padding_bytes = 4 << 20;
  env.AddPackage(spec);
  env.StartServers({}, "100k");  // about 40 s for the whole package
  env.Stamp();

  pid_t pid = env.Spawn(With({"--mode", "2", "--install-action", "1"}, kSdk));
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return env.Log().find("start download") != std::string::npos; }, 20s))
      << env.Log();
  std::string out;
  // Query 50001 goes to the IPC address 10011 with channel 2077, the same channel as the stored
  // key.
  EXPECT_EQ(testing_support::RunProgram({(testing_support::BuildDir() / "tests/tools/ipc_tool/ipc_tool").string(),
                                         "query", "--to", "10011", "--query", "50001", "--payload",
                                         R"({"channel_id":2077})", "--timeout-ms", "5000"},
                                        &out),
            0)
      << out;
  // 102 is the cancel code, the same one the SIGTERM test below and the stopped downloader of the
  // last test expect.
  EXPECT_EQ(InstallEnv::WaitExit(pid, 20s), 102) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("[user-ctrl] stop"), std::string::npos) << log;
  EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
  EXPECT_NE(log.find("install_task exit, success"), std::string::npos) << log;
}

TEST(SplitInstallTest, CloseRequestDuringTheDownloadCancelsTheRun) {
  InstallEnv env;
  testing_support::PackageSpec spec;
  spec.padding_bytes = 4 << 20;
  env.AddPackage(spec);
  env.StartServers({}, "100k");
  env.Stamp();

  pid_t pid = env.Spawn({"--mode", "2"});
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return env.Log().find("start download") != std::string::npos; }, 20s))
      << env.Log();
  ::kill(pid, SIGTERM);
  // The signal is logged as a close request and takes the same cancel path as the IPC stop.
  EXPECT_EQ(InstallEnv::WaitExit(pid, 20s), 102) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("close request"), std::string::npos) << log;
  EXPECT_NE(log.find("NotifyCancel"), std::string::npos) << log;
  EXPECT_FALSE(env.FirewallRulePresent());
}

TEST(SplitInstallTest, FullRunStopsTheDownloaderOfItsChannelAndInstalls) {
  InstallEnv env;
  testing_support::PackageSpec spec;
  // 1536 << 10 is 1.5 MiB at 400k, long enough for the downloader to still be fetching when
  // stopped.
  spec.padding_bytes = 1536 << 10;
  auto built = env.AddPackage(spec);
  env.StartServers({}, "400k");
  env.Stamp();

  pid_t downloader = env.Spawn(With({"--mode", "2", "--install-action", "1"}, kSdk));
  ASSERT_TRUE(InstallEnv::WaitFor([&] { return env.Log().find("start download") != std::string::npos; }, 20s))
      << env.Log();
  // Held still until the full run has asked it to stop, so that it is
  // still downloading then however long the full run takes to get there.
  ASSERT_EQ(::kill(downloader, SIGSTOP), 0);
  int full_run = -1;
  std::thread full([&] { full_run = env.RunSilent(kSdk); });
  const bool asked = InstallEnv::WaitFor(
      [&] {
        const std::string log = env.Log();
        // The first "request compinfo success" comes from the downloader. A second one means the
        // full run has reached the gateway, and the test treats that as the point where the
        // downloader has been asked to stop.
        const size_t first = log.find("request compinfo success");
        return first != std::string::npos && log.find("request compinfo success", first + 1) != std::string::npos;
      },
      120s);
  ::kill(downloader, SIGCONT);
  full.join();
  ASSERT_TRUE(asked) << env.Log();
  EXPECT_EQ(full_run, 0) << env.Log();
  EXPECT_EQ(InstallEnv::WaitExit(downloader, 30s), 102) << env.Log();
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), 1u);
  // Every copy on disk, served or downloaded, must match the built archive, so the cancelled
  // downloader left no partial file under that name.
  for (const auto& file : env.FindFiles("playharbor_main.7z")) {
    EXPECT_EQ(testing_support::FileMd5Lower(file), built.md5) << file;
  }
  // A full run keeps the stored list.
  EXPECT_EQ(StoredRow(env), "oem.channel.client_update_info.2077");
}

}  // namespace
}  // namespace e2e
