// Whole silent installs against what a user or an attacker can put in the
// way: folders the machine cannot map, a download server that never answers,
// a package that changed on the server between two runs, a proxy variable
// that must not be used.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <set>

#include "e2e_install_env.h"
#include "support/misbehaving_server.h"

namespace e2e {
namespace {

std::set<std::string> Entries(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) names.insert(e.path().filename().string());
  return names;
}

void SetTimingScale(InstallEnv& env, double scale) {
  env.sysroot().MergeJson("settings.json", {{"timing_scale", scale}});
}

// A folder the machine cannot map, given on the command line or found in the
// product's registry values: the run must create nothing for it anywhere on
// the host (we run as root, where nothing else would stop it).
struct UnmappableCase {
  std::string name;
  std::string path;
  bool from_registry;  // InstallPath and PlayHarborData instead of --download-directory
};

void PrintTo(const UnmappableCase& c, std::ostream* os) { *os << c.name; }

class UnmappableFolderTest : public ::testing::TestWithParam<UnmappableCase> {};

TEST_P(UnmappableFolderTest, CreatesNothingOutsideTheSysroot) {
  const UnmappableCase& c = GetParam();
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  const fs::path work = env.sysroot().path() / "cwd";
  fs::create_directories(work);
  const fs::path previous = fs::current_path();
  fs::current_path(work);  // where a relative path would land
  const auto root_before = Entries("/");
  const auto nonexistent_before = Entries("/nonexistent");  // the old fallback's folder
  std::vector<std::string> args;
  if (c.from_registry) {
    const std::string key = "HKLM\\SOFTWARE\\Corvane\\PlayHarbor";
    const std::string regtool = (testing_support::BuildDir() / "src/platform/tools/regtool").string();
    ASSERT_EQ(testing_support::RunProgram({regtool, "set", key, "InstallPath", "REG_SZ", c.path}), 0);
    ASSERT_EQ(testing_support::RunProgram({regtool, "set", key, "PlayHarborData", "REG_SZ", c.path}), 0);
  } else {
    args = {"--download-directory", c.path};
  }
  const int code = env.RunSilent(args);
  fs::current_path(previous);
  if (!c.from_registry) {
    EXPECT_EQ(code, 2) << env.Log();  // the download fails, nothing hangs
  }
  EXPECT_NE(code, -1);
  EXPECT_TRUE(Entries(work).empty());
  EXPECT_EQ(Entries("/"), root_before);
  EXPECT_EQ(Entries("/nonexistent"), nonexistent_before);
  EXPECT_FALSE(fs::exists(env.sysroot().path() / "drives/q"));
}

INSTANTIATE_TEST_SUITE_P(
    Roads, UnmappableFolderTest,
    ::testing::Values(UnmappableCase{"UncDownloadDirectory", "\\\\server\\share\\Downloads", false},
                      UnmappableCase{"RelativeDownloadDirectory", "Downloads\\PlayHarbor", false},
                      UnmappableCase{"UnknownDriveDownloadDirectory", "Q:\\Downloads", false},
                      UnmappableCase{"UncInstallPath", "\\\\server\\share\\PlayHarbor", true},
                      UnmappableCase{"RelativeInstallPath", "PlayHarbor", true},
                      UnmappableCase{"UnknownDriveInstallPath", "Q:\\PlayHarbor", true}),
    [](const ::testing::TestParamInfo<UnmappableCase>& info) { return info.param.name; });

// A package server that accepts the connection and never says a word: the
// segmented download, its retries, the probe and the single-request fallback
// all end, and the run ends with the download failure.
TEST(InstallHardeningTest, SilentPackageServerEndsWithTheDownloadFailure) {
  InstallEnv env;
  const auto package = env.AddPackage(testing_support::PackageSpec());
  testing_support::MisbehavingServer silent(env.packages_dir(), 120);
  ASSERT_TRUE(silent.ok());
  env.StartServers([&](nlohmann::json& reply) {
    reply["data"]["components"][0]["url"] = silent.Url("silent", package.name + ".7z");
  });
  SetTimingScale(env, 0.005);
  env.Stamp();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(env.WaitExit(env.Spawn({"--mode", "2"}), 90s), 2) << env.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 90s);
  const std::string log = env.Log();
  EXPECT_NE(log.find("curl download error, code: 31"), std::string::npos) << log;
  EXPECT_NE(log.find("winhttp download error"), std::string::npos) << log;
}

// The index of the package's slices, {} while there is none.
nlohmann::json ReadIndex(const InstallEnv& env) {
  for (const auto& f : env.FindFiles(".rgindex")) {
    std::ifstream in(f, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const std::string header = "RANGER:SLICED-DOWNLOADER(2.0)";
    if (text.rfind(header, 0) != 0) continue;
    return nlohmann::json::parse(text.substr(header.size()), nullptr, false);
  }
  return {};
}

// Files of the machine's drives (not the servers' folders) ending in `suffix`.
std::vector<fs::path> OnTheMachine(InstallEnv& env, const std::string& suffix) {
  std::vector<fs::path> found;
  const std::string drives = (env.sysroot().path() / "drives").string() + "/";
  for (const auto& f : env.FindFiles(suffix)) {
    if (f.string().rfind(drives, 0) == 0) found.push_back(f);
  }
  return found;
}

bool HasCompleteSlice(const nlohmann::json& index) {
  if (!index.is_object() || !index.contains("slices")) return false;
  for (const auto& s : index["slices"]) {
    if (s["end"].get<int64_t>() >= 0 &&
        s["capacity"].get<int64_t>() == s["end"].get<int64_t>() - s["begin"].get<int64_t>() + 1) {
      return true;
    }
  }
  return false;
}

// The list announces less than the server has: neither the segmented
// download nor the single-request fallback takes more than announced, so
// the run ends with the download failure instead of a larger file.
TEST(InstallHardeningTest, PackageLargerThanTheListSaysIsNeverTakenWhole) {
  InstallEnv env;
  const auto package = env.AddPackage(testing_support::PackageSpec());
  const uint64_t announced = package.size / 2;
  env.StartServers([&](nlohmann::json& reply) { reply["data"]["components"][0]["size"] = announced; });
  SetTimingScale(env, 0.005);
  env.Stamp();
  EXPECT_EQ(env.WaitExit(env.Spawn({"--mode", "2"}), 90s), 2) << env.Log();
  const std::string log = env.Log();
  EXPECT_NE(log.find("winhttp download error"), std::string::npos) << log;
  for (const auto& f : OnTheMachine(env, ".7z")) EXPECT_LE(fs::file_size(f), announced) << f;
}

// The package changed on the server (same size, other bytes) while a run had
// part of it. The next run never installs a mix of both: when the server's
// validator tells the change, the stored part is dropped at once; when the
// index has none (written by an earlier version), the resumed file fails its
// MD5 check and is downloaded once more whole. Either way the run installs
// the new package.
TEST(InstallHardeningTest, SameSizePackageChangeBetweenRunsInstallsTheNewPackage) {
  struct Case {
    const char* name;
    bool strip_validators;
    bool downloaded_again;  // after an MD5 mismatch of the resumed file
  };
  const Case cases[] = {
      {"validator changed", false, false},
      {"index without validator", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InstallEnv env;
    // 20 MiB and 100 KiB in all: two full slices of 10 MiB and a short last
    // one, which finishes long before the others. Stored, so the padding sets
    // the size to the byte (a first build with about as much padding gives
    // what the rest of the archive takes).
    testing_support::PackageSpec spec;
    spec.stored = true;
    const uint64_t wanted = (20u << 20) + (100u << 10);
    spec.padding_bytes = wanted - (4u << 20);
    const uint64_t sizing = testing_support::BuildPackage(env.sysroot().path() / "sizing", spec).size;
    ASSERT_LT(sizing, wanted);
    spec.padding_bytes += wanted - sizing;
    const auto first = env.AddPackage(spec);
    ASSERT_EQ(first.size, wanted);
    env.StartServers({}, "2m");
    env.Stamp();

    // Run 1 stops once the index records a finished slice (the short one).
    pid_t pid = env.Spawn({"--mode", "2"});
    ASSERT_TRUE(env.WaitFor([&] { return HasCompleteSlice(ReadIndex(env)); }, 60s)) << env.Log();
    ::kill(pid, SIGTERM);
    EXPECT_NE(env.WaitExit(pid), 0);
    nlohmann::json index = ReadIndex(env);
    ASSERT_TRUE(HasCompleteSlice(index));
    ASSERT_TRUE(index.contains("etag")) << index.dump();
    if (c.strip_validators) {
      index.erase("etag");
      index.erase("last_modified");
      const auto files = OnTheMachine(env, ".rgindex");
      ASSERT_EQ(files.size(), 1u);
      std::ofstream(files[0], std::ios::binary | std::ios::trunc) << "RANGER:SLICED-DOWNLOADER(2.0)" << index.dump();
    }

    // The server now holds another package of the same size: stored
    // archives of payloads of one size have one size.
    testing_support::PackageSpec changed = spec;
    changed.padding_seed = "changed";
    const auto second = testing_support::BuildPackage(env.sysroot().path() / "other", changed);
    ASSERT_EQ(second.size, first.size);
    ASSERT_NE(second.md5, first.md5);
    fs::copy_file(second.file, first.file, fs::copy_options::overwrite_existing);
    // nginx's validators count whole seconds: a copy within the second of
    // the first build would name the same version.
    fs::last_write_time(first.file, fs::last_write_time(first.file) + 2s);
    nlohmann::json list = env.ComponentList();
    list["components"][0]["md5"] = second.md5;
    env.gateway()->SetReplies({{"/v3/zwyz_client_update",
                                {{"status", 200}, {"json", {{"code", 0}, {"msg", "ok"}, {"data", list}}}}}});

    // Run 2 installs the new package; nothing of the download is left.
    EXPECT_EQ(env.RunSilent(), 0) << env.Log();
    const std::string log = env.Log();
    EXPECT_EQ(log.find("downloading playharbor_main again") != std::string::npos, c.downloaded_again) << log;
    EXPECT_EQ(log.find("compare md5 fail"), std::string::npos) << log;
    EXPECT_FALSE(env.StandinLines("Setup.exe.jsonl").empty());
    EXPECT_TRUE(OnTheMachine(env, ".ranger").empty());
    EXPECT_TRUE(OnTheMachine(env, ".rgindex").empty());
  }
}

// A proxy named by all_proxy / ALL_PROXY is cleared with the others: the
// gateway request and the package download both go direct.
TEST(InstallHardeningTest, AllProxyVariablesAreNotUsed) {
  // A listening socket that counts connections and answers nothing.
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ASSERT_EQ(::listen(listener, 64), 0);
  const std::string proxy = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  ::setenv("all_proxy", proxy.c_str(), 1);
  ::setenv("ALL_PROXY", proxy.c_str(), 1);
  EXPECT_EQ(env.RunSilent(), 0) << env.Log();
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  const std::string log = env.Log();
  EXPECT_EQ(log.find("curl download error"), std::string::npos) << log;
  // Nothing ever connected to the proxy: no connection is waiting.
  ASSERT_EQ(::fcntl(listener, F_SETFL, O_NONBLOCK), 0);
  EXPECT_LT(::accept(listener, nullptr, nullptr), 0);
  ::close(listener);
}

}  // namespace
}  // namespace e2e
