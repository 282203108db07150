// Whole silent runs over bad input from a user, a hostile server or the
// machine itself: package sizes that cannot be held to with a server that
// streams without end, JSON nested too deep on the command line and in the
// appended block, a read-only or full machine, a download folder that is
// full or fills up, a settings.json that does not parse, a package URL that
// redirects without end, a package that unpacks to more than its drive
// holds, a package with an escaping entry or an absolute link.
// In every row the run ends by itself (not by a signal) with its code and a
// line that says why (in the log or on stderr), uses less than 1 GiB of
// memory and writes no more into its download folder than the package holds.
#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "e2e_install_env.h"
#include "support/measured_run.h"
#include "support/misbehaving_server.h"
#include "support/tmpfs_mount.h"

namespace e2e {
namespace {

constexpr auto kBadInputRunLimit = 90s;
constexpr uint64_t kBadInputMemoryCap = 1ull << 30;
// The package's blocks and its resume index.
constexpr uint64_t kBadInputWriteSlack = 64u << 10;
// Every run's C: drive: no row can fill the host's disk, whatever it does.
constexpr uint64_t kBadInputDriveC = 256u << 20;
constexpr char kBadInputDownloadFolder[] = "C:\\Downloads";

// One run: the machine, how the installer is started, and what is watched.
struct BadInputRun {
  InstallEnv env;
  testing_support::BuiltPackage package;
  std::vector<std::string> args;
  std::vector<std::string> environment;  // "NAME=value" over ours
  fs::path machine;                       // the run's sysroot when not env's
  fs::path download_folder;               // host folder of the downloads
  std::vector<std::unique_ptr<testing_support::TmpfsMount>> mounts;
  std::unique_ptr<testing_support::MisbehavingServer> server;
  std::function<void()> beside;  // runs beside the installer

  testing_support::TmpfsMount& Mount(const fs::path& folder, uint64_t bytes) {
    fs::create_directories(folder);
    mounts.push_back(std::make_unique<testing_support::TmpfsMount>(folder, bytes));
    EXPECT_TRUE(mounts.back()->ok()) << mounts.back()->error();
    return *mounts.back();
  }

  // Another machine with the settings of env's (its servers and timing), on
  // a small tmpfs of its own.
  testing_support::TmpfsMount& OtherMachine(const std::string& name, uint64_t bytes) {
    machine = env.sysroot().path() / name;
    testing_support::TmpfsMount& disk = Mount(machine, bytes);
    fs::copy_file(env.sysroot().path() / "settings.json", machine / "settings.json");
    environment.push_back("VELMARS_SYSROOT=" + machine.string());
    return disk;
  }

  std::string Log() const {
    if (machine.empty()) return env.Log();
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(machine, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->path().filename() == "velmars_install.log") {
        std::ifstream in(it->path());
        return std::string((std::istreambuf_iterator<char>(in)), {});
      }
    }
    return "";
  }
};

struct BadInputRow {
  std::string name;
  // Sets up the machine: the main client's package is described first
  // (`package` may change its description), then `prepare` runs.
  std::function<void(testing_support::PackageSpec&)> package;
  std::function<void(BadInputRun&)> prepare;
  int exit_code;
  std::string line;  // in the log or on stderr
  std::string absent = {};  // a text neither the log nor stderr may hold
  // More to see once the run has ended, given what it said.
  std::function<void(const BadInputRun&, const std::string&)> check = {};
  uint64_t drive_c = kBadInputDriveC;  // size of the run's C: drive
};

void PrintTo(const BadInputRow& c, std::ostream* os) { *os << c.name; }

// The main client's package, listed with `size` and served from `mode` of a
// misbehaving server ("huge": announces 2^62 bytes; "endless": no length,
// ranges ignored; both stream zeros until the client goes).
std::function<void(BadInputRun&)> ListedWithSize(const std::string& size, const std::string& mode) {
  return [size, mode](BadInputRun& run) {
    run.server = std::make_unique<testing_support::MisbehavingServer>(run.env.packages_dir(), 120);
    ASSERT_TRUE(run.server->ok());
    const std::string url = run.server->Url(mode, run.package.name + ".7z");
    run.env.StartServers([&](nlohmann::json& reply) {
      nlohmann::json& c = reply["data"]["components"][0];
      c["url"] = url;
      c["size"] = nlohmann::json::parse(size);
    });
  };
}

// The main client's package served from `mode` of a misbehaving server.
std::function<void(BadInputRun&)> ServedFrom(const std::string& mode) {
  return [mode](BadInputRun& run) {
    run.server = std::make_unique<testing_support::MisbehavingServer>(run.env.packages_dir(), 120);
    ASSERT_TRUE(run.server->ok());
    const std::string url = run.server->Url(mode, run.package.name + ".7z");
    run.env.StartServers([&](nlohmann::json& reply) { reply["data"]["components"][0]["url"] = url; });
  };
}

// The requests a redirect loop of the server had: more than one request's
// redirects, and far fewer than the retries would make without a limit.
std::function<void(const BadInputRun&, const std::string&)> RedirectedAtMost(const std::string& mode, int most) {
  return [mode, most](const BadInputRun& run, const std::string&) {
    const int requests = run.server->Requests(mode);
    ::testing::Test::RecordProperty("server_requests", requests);
    EXPECT_GT(requests, 10);
    EXPECT_LE(requests, most);
  };
}

// A gateway reply that redirects (307, the POST kept) to its own path.
nlohmann::json RedirectToItself(const std::string& path) {
  return {{"status", 307}, {"headers", {{"Location", path}}}, {"body", "again"}};
}

// The gateway paths that redirect to themselves.
const std::vector<std::string>& SelfRedirectingPaths() {
  static const std::vector<std::string> paths = {"/v3/zwyz_client_update", "/v3/zwyz_get_app_detail"};
  return paths;
}

// Each path was asked through its redirects, and no try of it sent more
// than 11 requests: the log has a line per libcurl try of the path, each
// may be followed by one try of the fallback client, and one try may still
// have been under way when the run ended.
void AtMostElevenRequestsATry(const BadInputRun& run, const std::string& said) {
  const auto requests = run.env.gateway()->Requests();
  for (const std::string& path : SelfRedirectingPaths()) {
    SCOPED_TRACE(path);
    size_t asked = 0;
    for (const auto& r : requests) asked += r["path"].get<std::string>().rfind(path, 0) == 0;
    size_t tries = 0;
    std::istringstream lines(said);
    for (std::string line; std::getline(lines, line);) {
      tries += line.find("retry update api") != std::string::npos && line.find(path) != std::string::npos;
    }
    ::testing::Test::RecordProperty("requests" + path, static_cast<int>(asked));
    EXPECT_GE(asked, 11u);
    EXPECT_GE(tries, 1u);
    EXPECT_LE(asked, 11 * (2 * tries + 1)) << tries << " tries";
  }
}

std::string DeeplyNested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<BadInputRow> BadInputRows() {
  std::vector<BadInputRow> cases;
  const std::string unusable = "is not a usable package size";
  cases.push_back({"SizeZeroEndlessServer", {}, ListedWithSize("0", "endless"), 2, unusable});
  cases.push_back({"SizeNegativeEndlessServer", {}, ListedWithSize("-1", "endless"), 2, unusable});
  cases.push_back({"SizeHugeServerAnnouncingIt", {}, ListedWithSize("4611686018427387904", "huge"), 2,
                   "is larger than the"});
  cases.push_back({"SizePast63Bits", {}, ListedWithSize("18446744073709551615", "huge"), 2, unusable});
  cases.push_back({"DeepJsonOnTheCommandLine",
                   {},
                   [](BadInputRun& run) {
                     run.env.StartServers();
                     run.args.push_back("--from-source");
                     run.args.push_back("{\"app_id\":" + DeeplyNested(60000) + "}");
                   },
                   0, "merge install json failed"});
  cases.push_back({"DeepJsonInTheAppendedBlock",
                   {},
                   [](BadInputRun& run) {
                     run.env.StartServers();
                     run.env.StampText("{\"channel_id\":" + DeeplyNested(200000) + "}");
                   },
                   0, "parse install json failed"});
  cases.push_back({"ReadOnlyMachine",
                   {},
                   [](BadInputRun& run) {
                     run.env.StartServers();
                     ASSERT_TRUE(run.OtherMachine("read-only-machine", 4u << 20).RemountReadOnly());
                   },
                   101, "Read-only file system"});
  cases.push_back({"FullMachine",
                   {},
                   [](BadInputRun& run) {
                     run.env.StartServers();
                     run.OtherMachine("full-machine", 1u << 20);
                     testing_support::FillFileSystem(run.machine / "filler");
                   },
                   101, "disk is full"});
  cases.push_back({"DownloadFolderFillsUp",
                   [](testing_support::PackageSpec& spec) { spec.padding_bytes = 4u << 20; },
                   [](BadInputRun& run) {
                     // Room for the package when its download starts; then,
                     // once the room check has passed and the partial file
                     // is there, the disk fills up under it.
                     run.env.StartServers({}, "1m");
                     const fs::path drive = run.env.sysroot().path() / "small-disk";
                     run.Mount(drive, 8u << 20);
                     run.env.sysroot().WriteJson("drives.json", {{"D", {{"path", drive.string()}}}});
                     run.args.back() = "D:\\Downloads";
                     run.download_folder = drive / "Downloads";
                     run.beside = [&run, drive] {
                       if (InstallEnv::WaitFor([&] { return !run.env.FindFiles(".ranger").empty(); }, 60s)) {
                         testing_support::FillFileSystem(drive / "filler");
                       }
                     };
                   },
                   2, "No space left on device"});
  cases.push_back({"DownloadFolderFull",
                   [](testing_support::PackageSpec& spec) { spec.padding_bytes = 4u << 20; },
                   [](BadInputRun& run) {
                     run.env.StartServers();
                     const fs::path drive = run.env.sysroot().path() / "full-disk";
                     run.Mount(drive, 8u << 20);
                     testing_support::FillFileSystem(drive / "filler");
                     run.env.sysroot().WriteJson("drives.json", {{"D", {{"path", drive.string()}}}});
                     run.args.back() = "D:\\Downloads";
                     run.download_folder = drive / "Downloads";
                   },
                   2, "bytes free in"});
  cases.push_back({"SettingsThatDoNotParse",
                   {},
                   [](BadInputRun& run) {
                     run.env.StartServers();
                     run.env.sysroot().WriteFile("settings.json", "{\"timing_scale\": 0.01, \"gateway_host\": ");
                   },
                   101, "settings.json"});
  cases.push_back({"PackageWithAnEscapingEntry",
                   [](testing_support::PackageSpec& spec) { spec.escaping_entry = true; },
                   [](BadInputRun& run) { run.env.StartServers(); }, 5, "extract file fail"});
  // Every request, or every slice's, is redirected to a new URL without
  // end: each request stops at 10 redirects, and the first loop ends the
  // package's attempts; the fallback client stops at 10 as well.
  cases.push_back({"PackageUrlRedirectsWithoutEnd", {}, ServedFrom("loop"), 2, "the server redirects without end", {},
                   RedirectedAtMost("loop", 1000)});
  cases.push_back({"PackageRangesRedirectWithoutEnd", {}, ServedFrom("getloop"), 2,
                   "the server redirects without end", {}, RedirectedAtMost("getloop", 1000)});
  // Every GET of the package goes through 10 redirects (allowed) to a 503:
  // the tries, their slices and the fallback share one budget, so the
  // package gets a few hundred requests, not thousands.
  cases.push_back({"PackageGetsTenRedirectsThen503", {}, ServedFrom("deep10"), 2, "request budget is spent", {},
                   RedirectedAtMost("deep", 300)});
  // The component list and the app detail redirect to themselves.
  cases.push_back({"GatewayRedirectsToItself",
                   {},
                   [](BadInputRun& run) {
                     nlohmann::json routes = nlohmann::json::object();
                     for (const std::string& path : SelfRedirectingPaths()) routes[path] = RedirectToItself(path);
                     run.env.StartServers({}, "", routes);
                   },
                   1, "winhttp post error", {}, AtMostElevenRequestsATry});
  // 512 MiB of zeros in a package of a few hundred KiB, on a 64 MiB drive:
  // refused from its listing, before the engine writes a byte.
  cases.push_back({"DecompressionBomb", [](testing_support::PackageSpec& spec) { spec.zero_bytes = 512u << 20; },
                   [](BadInputRun& run) { run.env.StartServers(); }, 5, "not enough room to unpack", "No space left",
                   [](const BadInputRun&, const std::string& said) {
                     EXPECT_NE(said.find(" bytes unpacked, "), std::string::npos) << said;
                     EXPECT_NE(said.find(" bytes free"), std::string::npos) << said;
                     EXPECT_NE(said.find("not tried again"), std::string::npos) << said;
                   },
                   64u << 20});
  cases.push_back({"PackageWithAnAbsoluteLink",
                   [](testing_support::PackageSpec& spec) { spec.links = {{"resources/passwd", "/etc/passwd"}}; },
                   [](BadInputRun& run) { run.env.StartServers(); },
                   5, "Dangerous link path refused"});
  return cases;
}

class BadInputTest : public ::testing::TestWithParam<BadInputRow> {
 protected:
  void SetUp() override { ::unsetenv("DISPLAY"); }
};

TEST_P(BadInputTest, SilentRunEndsWithItsCodeAndReasonWithinItsBounds) {
  const BadInputRow& c = GetParam();
  BadInputRun run;
  ASSERT_FALSE(fs::exists(run.env.sysroot().path() / "drives/c"));
  run.Mount(run.env.sysroot().path() / "drives/c", c.drive_c);
  run.download_folder = run.env.sysroot().path() / "drives/c/Downloads";
  run.args = {"--mode", "2", "--download-directory", kBadInputDownloadFolder};
  testing_support::PackageSpec spec;
  if (c.package) c.package(spec);
  run.package = run.env.AddPackage(spec);
  c.prepare(run);
  if (::testing::Test::HasFatalFailure()) return;
  if (run.env.program().empty()) run.env.Stamp();
  const uint64_t package_size = run.package.size;

  std::thread beside;
  if (run.beside) beside = std::thread(run.beside);
  const testing_support::MeasuredRun result =
      testing_support::RunMeasured(run.env.program(), run.args, kBadInputRunLimit, {run.download_folder}, run.environment);
  if (beside.joinable()) beside.join();

  const std::string log = run.Log();
  const std::string said = log + "\n--- stderr ---\n" + result.err;
  // The deep-JSON rows log their input: the end of what was said is shown.
  const std::string shown = said.size() > 16384 ? "..." + said.substr(said.size() - 16384) : said;
  EXPECT_TRUE(result.ended_by_itself) << "still running after " << kBadInputRunLimit.count() << " s\n" << shown;
  EXPECT_EQ(result.signal, 0) << shown;
  EXPECT_EQ(result.exit_code, c.exit_code) << shown;
  EXPECT_NE(said.find(c.line), std::string::npos) << shown;
  if (!c.absent.empty()) {
    EXPECT_EQ(said.find(c.absent), std::string::npos) << shown;
  }
  if (c.check) c.check(run, said);
  EXPECT_LT(result.peak_rss_bytes, kBadInputMemoryCap);
  EXPECT_LE(result.peak_disk_bytes, package_size + kBadInputWriteSlack) << "package " << package_size;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInputTest, ::testing::ValuesIn(BadInputRows()),
                         [](const ::testing::TestParamInfo<BadInputRow>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
