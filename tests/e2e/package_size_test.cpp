// Whole silent runs whose package sizes cannot be trusted: sizes the
// downloader cannot hold to (0, -1, 2^63 and up), servers that stream zeros
// without end or announce 2^62 bytes, a package larger than its folder's free
// space, and a folder that fills up during the download. Every run ends by
// itself with the download failure, says why in the log, stays under 1 GiB of
// memory and writes no more than the package's size. Then a partial file an
// earlier run left, and what the room check makes of it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <limits>
#include <thread>

#include "e2e_install_env.h"
#include "platform/file_io.h"
#include "support/misbehaving_server.h"
#include "support/tmpfs_mount.h"

namespace e2e {
namespace {

constexpr char kDownloadFolder[] = "C:\\Downloads\\PlayHarbor";
constexpr int kDownloadFailed = 2;

struct SizeCase {
  std::string name;
  nlohmann::json size;      // the list's size; null: the package's own
  std::string server_mode;  // misbehaving server mode of the URL; "" for nginx
  uint64_t folder_bytes;    // a tmpfs of this size holds the download folder; 0: none
  bool fill_folder;         // the folder fills up once the download has begun
  std::string log_line;
  uint64_t most_written;    // bytes a file of the download folder may take; kPackage: the package's size
  // Limits shrink with it; a row about the size cap raises it, so that on a
  // slow machine the cap strikes before the time limits do.
  double timing_scale = 0.01;
};

constexpr uint64_t kPackage = std::numeric_limits<uint64_t>::max();

void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

std::vector<SizeCase> PackageSizeCases() {
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  return {
      // Refused before anything is downloaded.
      {"Zero", 0, "endless", 0, false, "component playharbor_main refused: size 0 is not a usable package size", 0},
      {"MinusOne", -1, "endless", 0, false,
       "component playharbor_main refused: size 18446744073709551615 (-1) is not a usable package size", 0},
      {"TwoToThe63", uint64_t{1} << 63, "huge", 0, false,
       "refused: size 9223372036854775808 (-9223372036854775808) is not a usable package size", 0},
      {"Largest", max, "endless", 0, false, "refused: size 18446744073709551615 (-1)", 0},
      {"LargerThanTheFreeSpace", 8 << 20, "endless", 1 << 20, false, "size 8388608 is larger than the", 0},
      // A usable size: the servers' zeros stop at it, in both clients.
      {"EndlessServer", 1 << 20, "endless", 0, false, "winhttp download error, httpcode 200, errorcode 63", 1 << 20,
       0.5},
      {"HugeServer", 1 << 20, "huge", 0, false, "winhttp download error, httpcode 200, errorcode 63", 1 << 20, 0.5},
      {"FolderFillsUp", nullptr, "", 0, true, "No space left on device", kPackage},
  };
}

class PackageSizeTest : public ::testing::TestWithParam<SizeCase> {};

// Bytes the largest file of `folder` takes on disk.
uint64_t LargestFile(const fs::path& folder, const std::string& skip) {
  uint64_t largest = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() != skip) largest = std::max(largest, platform::AllocatedBytes(it->path()));
  }
  return largest;
}

// A machine whose main client (3 MiB of padding) a misbehaving server
// serves too.
struct ServedPackage {
  InstallEnv env;
  testing_support::BuiltPackage package;
  testing_support::MisbehavingServer server;

  static testing_support::PackageSpec Padded() {
    testing_support::PackageSpec spec;
    spec.padding_bytes = 3u << 20;
    return spec;
  }
  ServedPackage() : package(env.AddPackage(Padded())), server(env.packages_dir(), 120) {}
};

TEST_P(PackageSizeTest, EndsWithTheDownloadFailure) {
  const SizeCase& c = GetParam();
  ServedPackage served;
  InstallEnv& env = served.env;
  const testing_support::BuiltPackage& package = served.package;
  const testing_support::MisbehavingServer& server = served.server;
  ASSERT_TRUE(server.ok());
  env.sysroot().MergeJson("settings.json", {{"timing_scale", c.timing_scale}});
  env.StartServers(
      [&](nlohmann::json& reply) {
        nlohmann::json& component = reply["data"]["components"][0];
        if (!c.size.is_null()) component["size"] = c.size;
        if (!c.server_mode.empty()) component["url"] = server.Url(c.server_mode, package.name + ".7z");
      },
      c.fill_folder ? "1m" : "");
  env.Stamp();
  const fs::path folder = env.sysroot().Host(kDownloadFolder);
  const uint64_t folder_bytes = c.fill_folder ? package.size + (256u << 10) : c.folder_bytes;
  std::unique_ptr<testing_support::TmpfsMount> disk;
  if (folder_bytes != 0) {
    disk = std::make_unique<testing_support::TmpfsMount>(folder, folder_bytes);
    ASSERT_TRUE(disk->ok());
  }
  const uint64_t cap = c.most_written == kPackage ? package.size : c.most_written;

  const pid_t pid = env.Spawn({"--mode", "2", "--download-directory", kDownloadFolder});
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + 150s;
  uint64_t largest = 0;
  bool filled = false;
  int status = 0;
  rusage usage{};
  pid_t ended = 0;
  while ((ended = ::wait4(pid, &status, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline) {
    largest = std::max(largest, LargestFile(folder, "filler"));
    if (c.fill_folder && !filled && !env.FindFiles(".ranger").empty()) {
      testing_support::FillFileSystem(folder / "filler");  // the check has passed; now the disk is full
      filled = true;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (ended == 0) {
    ::kill(pid, SIGKILL);
    ::wait4(pid, &status, 0, &usage);
    FAIL() << "the run did not end by itself\n" << env.Log();
  }
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << env.Log();
  const std::string log = env.Log();
  EXPECT_EQ(WEXITSTATUS(status), kDownloadFailed) << log;
  EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  EXPECT_LT(static_cast<uint64_t>(usage.ru_maxrss) * 1024, uint64_t{1} << 30);
  EXPECT_LE(largest, cap);
  if (c.fill_folder) {
    EXPECT_TRUE(filled);
  }
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, PackageSizeTest, ::testing::ValuesIn(PackageSizeCases()),
                         [](const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; });

// A partial file that an earlier run left, on a disk with room for one copy
// of the package: the room check counts its bytes as room, since the
// segmented download writes over them and the fallback client (which starts
// afresh) removes them before it writes. Here every segmented attempt fails
// (ranges are answered with 503) and the fallback downloads. A partial that
// is a link is written through by neither, and counts for nothing.
struct LeftoverCase {
  std::string name;
  bool link;  // the partial file is a link to a file of the package's size
  int exit_code;
  std::string log_line;
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class LeftoverPartialTest : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverPartialTest, RoomCheckCountsOnlyAPartialTheRunWritesOverOrRemoves) {
  const LeftoverCase& c = GetParam();
  ServedPackage served;
  InstallEnv& env = served.env;
  const testing_support::BuiltPackage& package = served.package;
  ASSERT_TRUE(served.server.ok());
  const std::string url = served.server.Url("503range", package.name + ".7z");
  env.StartServers([&](nlohmann::json& reply) { reply["data"]["components"][0]["url"] = url; });
  env.Stamp();
  const fs::path folder = env.sysroot().Host(kDownloadFolder);
  testing_support::TmpfsMount disk(folder, package.size + (256u << 10));
  ASSERT_TRUE(disk.ok()) << disk.error();
  const fs::path partial = folder / (package.name + ".7z.ranger");
  const fs::path written = c.link ? folder / "elsewhere.bin" : partial;
  std::ofstream(written, std::ios::binary) << std::string(package.size, 'x');
  if (c.link) fs::create_symlink(written.filename(), partial);
  ASSERT_GE(platform::AllocatedBytes(written), package.size);

  const int code = env.WaitExit(env.Spawn({"--mode", "2", "--download-directory", kDownloadFolder}), 150s);
  const std::string log = env.Log();
  EXPECT_EQ(code, c.exit_code) << log;
  EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
  EXPECT_EQ(log.find("No space left"), std::string::npos) << log;
  if (c.exit_code == 0) {
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(testing_support::FileMd5Lower(folder / (package.name + ".7z")), package.md5);
    EXPECT_FALSE(env.StandinLines("Setup.exe.jsonl").empty());
  } else {
    EXPECT_FALSE(fs::exists(folder / (package.name + ".7z")));
  }
}

INSTANTIATE_TEST_SUITE_P(Table, LeftoverPartialTest,
                         ::testing::Values(LeftoverCase{"Partial", false, 0, "download success"},
                                           LeftoverCase{"LinkToAFileOfItsSize", true, kDownloadFailed,
                                                        "bytes free in"}),
                         [](const ::testing::TestParamInfo<LeftoverCase>& info) { return info.param.name; });

}  // namespace
}  // namespace e2e
