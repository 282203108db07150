#include "platform/archive.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "platform/unique_fd.h"
#include "support/tmpfs_mount.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
namespace ar = platform::archive;
using testing_support::RunProgram;
using testing_support::TestSysroot;

namespace {

void WriteText(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

void WriteRandom(const fs::path& p, size_t bytes, unsigned seed) {
  fs::create_directories(p.parent_path());
  std::mt19937 gen(seed);
  std::string data(bytes, '\0');
  for (auto& c : data) c = static_cast<char>(gen());
  std::ofstream(p, std::ios::binary) << data;
}

std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `root` (relative paths), links included.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    out.push_back(fs::relative(it->path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

int SevenZip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"7zz"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string out;
  return RunProgram(argv, &out);
}

// Unpacks through held descriptors, as the installer does, into `dest`
// (made when missing).
ar::ArchiveResult ExtractHeld(const fs::path& archive, const fs::path& dest) {
  platform::File package;
  if (!package.Open(archive, platform::File::Mode::kRead)) return {ar::kStartFailed, "cannot open the archive"};
  fs::create_directories(dest);
  platform::UniqueFd held(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  return ar::ExtractFrom(package, held.get());
}

class ArchiveTest : public ::testing::Test {
 protected:
  TestSysroot root;
  fs::path work = root.path() / "work";
};

}  // namespace

TEST_F(ArchiveTest, CreateThenExtractKeepsTheTree) {
  WriteText(work / "src/Setup.exe", "#!/bin/sh\n");
  WriteText(work / "src/resources/icon/apk.ico", "icon");
  WriteRandom(work / "src/payload.bin", 300000, 1);
  ASSERT_TRUE(ar::Create(work / "pkg.7z", work / "src").ok());
  EXPECT_TRUE(ar::Test(work / "pkg.7z").ok());

  int last_percent = -1;
  ar::ExtractOptions options;
  options.on_progress = [&](int p) { last_percent = p; };
  // Existing content is overwritten, not merged into a failure.
  WriteText(work / "out/Setup.exe", "old");
  auto result = ar::Extract(work / "pkg.7z", work / "out", options);
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_EQ(Tree(work / "out"), Tree(work / "src"));
  EXPECT_EQ(ReadText(work / "out/payload.bin"), ReadText(work / "src/payload.bin"));
  EXPECT_EQ(ReadText(work / "out/Setup.exe"), "#!/bin/sh\n");
  EXPECT_EQ(last_percent, 100);
}

TEST_F(ArchiveTest, CreateFromFilesStoresEachUnderItsName) {
  WriteText(work / "a/diagnosis.log", "report");
  WriteText(work / "b/deep/[tag]x.log", "tagged");
  ASSERT_TRUE(ar::CreateFromFiles(work / "d.7z", {work / "a/diagnosis.log", work / "b/deep/[tag]x.log"}).ok());
  ASSERT_TRUE(ar::Extract(work / "d.7z", work / "out").ok());
  EXPECT_EQ(Tree(work / "out"), (std::vector<std::string>{"[tag]x.log", "diagnosis.log"}));
  EXPECT_EQ(ReadText(work / "out/[tag]x.log"), "tagged");
  EXPECT_FALSE(ar::CreateFromFiles(work / "e.7z", {}).ok());
  EXPECT_FALSE(fs::exists(work / "e.7z"));
}

TEST_F(ArchiveTest, DamagedArchivesFailWithTheEngineMessage) {
  WriteRandom(work / "src/big.bin", 2 << 20, 2);
  ASSERT_TRUE(ar::Create(work / "pkg.7z", work / "src").ok());
  auto size = fs::file_size(work / "pkg.7z");
  fs::copy_file(work / "pkg.7z", work / "truncated.7z");
  fs::resize_file(work / "truncated.7z", size / 2);
  WriteText(work / "not.7z", "this is not an archive");

  struct Case {
    const char* file;
  } cases[] = {{"truncated.7z"}, {"not.7z"}, {"missing.7z"}};
  for (const auto& c : cases) {
    auto result = ar::Extract(work / c.file, work / "out" / c.file);
    EXPECT_FALSE(result.ok()) << c.file;
    EXPECT_GT(result.code, 0) << c.file;
    EXPECT_FALSE(result.message.empty()) << c.file;
    EXPECT_FALSE(ar::Test(work / c.file).ok()) << c.file;
  }
}

TEST_F(ArchiveTest, HostileEntriesStayInsideTheFolder) {
  // ".." entry and an absolute-path entry.
  WriteText(work / "evil/escape.txt", "escape");
  WriteText(work / "evil/abs.txt", "abs");
  ASSERT_TRUE(ar::Create(work / "dots.7z", work / "evil").ok());
  ASSERT_EQ(SevenZip({"rn", "-bso0", (work / "dots.7z").string(), "escape.txt", "../../escaped.txt", "abs.txt",
                      (work / "abs-target.txt").string()}),
            0);
  fs::path dest = work / "x/y/out";
  auto refused = ar::Extract(work / "dots.7z", dest);
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message.find("Dangerous path"), std::string::npos) << refused.message;
  EXPECT_FALSE(fs::exists(dest / "escaped.txt"));  // refused whole, not stripped
  EXPECT_FALSE(fs::exists(work / "x/escaped.txt"));
  EXPECT_FALSE(fs::exists(work / "x/y/escaped.txt"));
  EXPECT_FALSE(fs::exists(work / "abs-target.txt"));

  // A link that points outside, then a file written through it.
  fs::create_directories(work / "outside");
  fs::create_directories(work / "linksrc");
  fs::create_symlink("../../outside", work / "linksrc/link");
  ASSERT_TRUE(ar::Create(work / "link.7z", work / "linksrc", /*store_links=*/true).ok());
  WriteText(work / "through/linkdir/pwn.txt", "pwn");
  ASSERT_TRUE(ar::Create(work / "link.7z", work / "through").ok());
  ASSERT_EQ(SevenZip({"rn", "-bso0", (work / "link.7z").string(), "linkdir/pwn.txt", "link/pwn.txt"}), 0);
  auto result = ar::Extract(work / "link.7z", work / "linkout");
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.message.find("Dangerous link"), std::string::npos) << result.message;
  EXPECT_TRUE(fs::is_empty(work / "outside"));
  EXPECT_FALSE(fs::is_symlink(work / "linkout/link"));
}

TEST_F(ArchiveTest, StopEndsALargeExtraction) {
  // Incompressible data so the engine is busy for a while.
  for (int i = 0; i < 4; ++i) WriteRandom(work / "src" / ("f" + std::to_string(i)), 16 << 20, 10 + i);
  ASSERT_TRUE(ar::Create(work / "big.7z", work / "src").ok());
  std::atomic<bool> stop{false};
  ar::ExtractOptions options;
  options.stop = [&stop] { return stop.load(); };
  options.on_progress = [&](int) { stop = true; };
  auto result = ar::Extract(work / "big.7z", work / "out", options);
  EXPECT_EQ(result.code, ar::kStopped);
}

TEST_F(ArchiveTest, MissingEngine) {
  ::setenv("VELMARS_7ZZ", (work / "no-such-7zz").c_str(), 1);
  EXPECT_FALSE(ar::EnginePresent());
  auto result = ar::Extract(work / "a.7z", work / "out");
  EXPECT_EQ(result.code, ar::kEngineMissing);
  ::unsetenv("VELMARS_7ZZ");
  EXPECT_TRUE(ar::EnginePresent());
}

// The engine gets the file and folder we hold as 3 and 4, and nothing else
// of ours: not what another part of the program left open.
TEST_F(ArchiveTest, EngineGetsOnlyTheHeldFileAndFolder) {
  WriteText(work / "pkg.7z", "not read");
  platform::File package;
  ASSERT_TRUE(package.Open(work / "pkg.7z", platform::File::Mode::kRead));
  fs::create_directories(work / "out");
  platform::UniqueFd dest(::open((work / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  platform::UniqueFd leaked(::open((work / "pkg.7z").c_str(), O_RDONLY));
  ASSERT_TRUE(dest.valid() && leaked.valid());
  // A recording stand-in for the engine.
  ::setenv("VELMARS_7ZZ", (testing_support::BuildDir() / "tests/tools/proc_probe/argv_echo").c_str(), 1);
  ::setenv("ARGV_ECHO_OUT", (work / "echo.json").c_str(), 1);
  auto result = ar::ExtractFrom(package, dest.get());
  ::unsetenv("ARGV_ECHO_OUT");
  ::unsetenv("VELMARS_7ZZ");
  ASSERT_TRUE(result.ok()) << result.message;
  std::ifstream in(work / "echo.json");
  auto echo = nlohmann::json::parse(in, nullptr, false);
  EXPECT_EQ(echo["open_fds"], nlohmann::json::array({(work / "pkg.7z").string(), (work / "out").string()}));
}

// The engine reads the archive and writes into the folder that we hold open,
// whatever the paths name by then: a package swapped after its check, or a
// destination replaced by a link, changes nothing.
TEST_F(ArchiveTest, ExtractFromUnpacksTheHeldFileIntoTheHeldFolder) {
  WriteText(work / "good/Setup.exe", "good");
  WriteText(work / "evil/Setup.exe", "evil");
  ASSERT_TRUE(ar::Create(work / "pkg.7z", work / "good").ok());
  ASSERT_TRUE(ar::Create(work / "evil.7z", work / "evil").ok());
  platform::File package;
  ASSERT_TRUE(package.Open(work / "pkg.7z", platform::File::Mode::kRead));
  fs::create_directories(work / "out");
  platform::UniqueFd dest(::open((work / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(dest.valid());
  fs::rename(work / "evil.7z", work / "pkg.7z");  // the swap after the check
  fs::rename(work / "out", work / "held");
  fs::create_directories(work / "elsewhere");
  fs::create_directory_symlink(work / "elsewhere", work / "out");

  auto result = ar::ExtractFrom(package, dest.get());
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_EQ(ReadText(work / "held/Setup.exe"), "good");
  EXPECT_TRUE(fs::is_empty(work / "elsewhere"));
  // The descriptors stay ours; the engine got copies.
  EXPECT_TRUE(package.IsOpen());
  char byte = 0;
  EXPECT_EQ(package.ReadAt(0, &byte, 1), 1);

  // Hostile entries are refused here too, before anything is written.
  ASSERT_TRUE(ar::Create(work / "hostile.7z", work / "good").ok());
  ASSERT_EQ(SevenZip({"rn", "-bso0", (work / "hostile.7z").string(), "Setup.exe", "../../escaped.txt"}), 0);
  platform::File hostile;
  ASSERT_TRUE(hostile.Open(work / "hostile.7z", platform::File::Mode::kRead));
  auto refused = ar::ExtractFrom(hostile, dest.get());
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message.find("Dangerous"), std::string::npos) << refused.message;
  EXPECT_FALSE(fs::exists(work / "escaped.txt"));
}

namespace {

// A folder of links (and files) as 7zz stores them with -snl.
struct LinkCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> links;  // entry -> target
  std::vector<std::string> files;                          // entries with content "x"
  bool accepted;
  std::vector<std::pair<std::string, std::string>> renames = {};  // entry names changed afterwards
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

// A table's test of archives made in a sysroot of their own.
template <typename Case>
class ArchiveCaseTest : public ::testing::TestWithParam<Case> {
 protected:
  TestSysroot root;
  fs::path work = root.path() / "work";
};

using ArchiveLinkTest = ArchiveCaseTest<LinkCase>;

}  // namespace

// Links are checked before anything is written: a target that is absolute
// or climbs with ".." refuses the whole archive; links that lead down stay
// and are unpacked as they are.
TEST_P(ArchiveLinkTest, LinksLeavingTheFolderRefuseTheArchive) {
  const LinkCase& c = GetParam();
  const fs::path src = work / "src";
  fs::create_directories(src);
  for (const auto& f : c.files) WriteText(src / f, "x");
  for (const auto& [entry, target] : c.links) {
    fs::create_directories((src / entry).parent_path());
    fs::create_symlink(target, src / entry);
  }
  ASSERT_EQ(SevenZip({"a", "-t7z", "-snl", "-bso0", "-bsp0", (work / "links.7z").string(), (src / ".").string()}), 0);
  for (const auto& [from, to] : c.renames) {
    ASSERT_EQ(SevenZip({"rn", "-bso0", (work / "links.7z").string(), from, to}), 0);
  }
  auto result = ExtractHeld(work / "links.7z", work / "out");
  if (c.accepted) {
    ASSERT_TRUE(result.ok()) << result.message;
    for (const auto& [entry, target] : c.links) {
      ASSERT_TRUE(fs::is_symlink(work / "out" / entry)) << entry;
      EXPECT_EQ(fs::read_symlink(work / "out" / entry).string(), target) << entry;
    }
    for (const auto& f : c.files) EXPECT_EQ(ReadText(work / "out" / f), "x") << f;
    EXPECT_EQ(ReadText(work / "out/good"), "x");  // read through the link
    return;
  }
  EXPECT_EQ(result.code, 2);
  EXPECT_NE(result.message.find("Dangerous link path refused"), std::string::npos) << result.message;
  EXPECT_TRUE(fs::is_empty(work / "out")) << "written before the refusal";
  // The path form refuses it too, before it makes the folder.
  auto by_path = ar::Extract(work / "links.7z", work / "out2");
  EXPECT_FALSE(by_path.ok());
  EXPECT_FALSE(fs::exists(work / "out2"));
}

// Links enough that their names take two batches of the check, one of
// them leading to `last_target`; "good" reads through to sub/f.txt.
LinkCase ManyLinks(const char* name, const std::string& last_target, bool accepted) {
  LinkCase c{name, {{"good", "sub/f.txt"}}, {"sub/f.txt"}, accepted};
  for (int i = 0; i < 3000; ++i) {
    char entry[64];
    std::snprintf(entry, sizeof(entry), "sub/a-link-with-a-rather-long-name-%04d", i);
    c.links.emplace_back(entry, i == 2999 ? last_target : "f.txt");
  }
  return c;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveLinkTest,
    ::testing::Values(
        LinkCase{"Absolute", {{"abs", "/etc/passwd"}}, {"a.txt"}, false},
        LinkCase{"AbsoluteFolder", {{"sub/etc", "/etc"}}, {"sub/a.txt"}, false},
        LinkCase{"ClimbsOut", {{"sub/esc", "../../outside"}}, {"sub/a.txt"}, false},
        LinkCase{"ClimbsOutOfTheTop", {{"up", ".."}}, {}, false},
        LinkCase{"ClimbsOutThroughAnotherLink", {{"a/b/q", "../.."}, {"a/b/r", "q/.."}}, {"a/b/f.txt"}, false},
        // Inside, but with "..": the engine would refuse it too, after
        // writing what came before it.
        LinkCase{"UpAndBackIn", {{"sub/back", "../sub/f.txt"}}, {"sub/f.txt"}, false},
        // Written through a link to outside.
        LinkCase{"EntryBelowALinkOut", {{"l", "../real"}}, {"real/below.txt"}, false, {{"real/below.txt", "l/below.txt"}}},
        // A file of the link's name comes first: its bytes are not taken
        // for the target.
        LinkCase{"FileAndLinkOfOneName", {{"l", "../../outside"}}, {"f.txt"}, false, {{"f.txt", "l"}}},
        ManyLinks("ManyLinksTheLastClimbingOut", "../../outside", false),
        ManyLinks("ManyLinksInside", "f.txt", true),
        LinkCase{"StaysInside",
                 {{"good", "sub/f.txt"}, {"dangling", "missing"}, {"sub/dot", "./f.txt"}, {"sub/deeper", "d/e/f"}},
                 {"sub/f.txt", "sub/d/e/f/g.txt"},
                 true}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

// An unpack onto a full disk fails with the system's reason, not with a bare
// "System ERROR:", and says that there is no room. The listed size fits the
// free space: 1500 files of 2 KiB, but each takes a 4 KiB page of the tmpfs.
TEST_F(ArchiveTest, FullDiskGivesTheSystemsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  for (int i = 0; i < 1500; ++i) WriteRandom(work / "src" / ("f" + std::to_string(i)), 2048, 20 + i);
  ASSERT_TRUE(ar::Create(work / "big.7z", work / "src").ok());
  testing_support::TmpfsMount disk(work / "disk", 4 << 20, 0755);
  ASSERT_TRUE(disk.ok()) << disk.error();
  auto result = ExtractHeld(work / "big.7z", work / "disk/out");
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.code, ar::kNoRoom) << "refused before unpacking: " << result.message;
  EXPECT_TRUE(result.no_room);
  EXPECT_NE(result.message.find("No space left on device"), std::string::npos) << result.message;
  EXPECT_EQ(result.message.find('\n'), std::string::npos) << result.message;  // one line for the log
}

// A package that unpacks to more than the destination's free space is
// refused from its listing, with both sizes, before anything is written:
// 64 MiB of zeros that 7zz packs into a few KiB, onto a 4 MiB disk.
TEST_F(ArchiveTest, AnUnpackLargerThanTheFreeSpaceIsRefusedBeforeWriting) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  constexpr uint64_t kZeros = 64u << 20;
  WriteText(work / "src/first.txt", "first");
  {
    std::ofstream(work / "src/zeros.bin").flush();
  }
  fs::resize_file(work / "src/zeros.bin", kZeros);  // sparse: no room taken here
  ASSERT_TRUE(ar::Create(work / "bomb.7z", work / "src").ok());
  ASSERT_LT(fs::file_size(work / "bomb.7z"), 64u << 10);

  platform::File package;
  ASSERT_TRUE(package.Open(work / "bomb.7z", platform::File::Mode::kRead));
  ar::ArchiveContents contents;
  ASSERT_TRUE(ar::Inspect(package, &contents).ok());
  EXPECT_EQ(contents.entries, 2u);
  EXPECT_EQ(contents.bytes, kZeros + 5);

  testing_support::TmpfsMount disk(work / "disk", 4 << 20, 0755);
  ASSERT_TRUE(disk.ok()) << disk.error();
  const ar::ArchiveResult held = ExtractHeld(work / "bomb.7z", work / "disk/out");
  const ar::ArchiveResult by_path = ar::Extract(work / "bomb.7z", work / "disk/out2");
  for (const ar::ArchiveResult& result : {held, by_path}) {
    EXPECT_EQ(result.code, ar::kNoRoom) << result.message;
    EXPECT_TRUE(result.no_room);
    EXPECT_NE(result.message.find(std::to_string(kZeros + 5) + " bytes unpacked"), std::string::npos)
        << result.message;
    EXPECT_NE(result.message.find(" bytes free"), std::string::npos) << result.message;
  }
  EXPECT_TRUE(fs::is_empty(work / "disk/out"));
  EXPECT_TRUE(fs::is_empty(work / "disk/out2"));
}

namespace {

// A "kB" field of /proc/self/status, in bytes.
uint64_t StatusBytes(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stoull(line.substr(field.size() + 1)) * 1024;
  }
  return 0;
}

}  // namespace

// The check reads the listing as the engine writes it: an archive of a
// million empty files (a listing of about 130 MB) keeps the checking process
// within 16 MiB of where it started. Held whole, such a listing took it to
// 359 MiB.
TEST_F(ArchiveTest, ListingOfAMillionEmptyFilesKeepsTheCheckerSmall) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  constexpr int kFolders = 1000;
  constexpr int kFilesEach = 1000;
  constexpr uint64_t kGrowthBound = 16u << 20;
  // A tmpfs: a million files are made and dropped there in seconds.
  testing_support::TmpfsMount disk(work / "many", 64 << 20, 0755);
  ASSERT_TRUE(disk.ok()) << disk.error();
  const fs::path src = work / "many/src";
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = src / std::to_string(d);
    fs::create_directories(folder);
    for (int f = 0; f < kFilesEach; ++f) {
      platform::UniqueFd made(::open((folder / std::to_string(f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(made.valid());
    }
  }
  // Without header compression, which takes 7zz minutes for this many
  // names; the listing is the same.
  const fs::path archive = work / "many/million.7z";
  ASSERT_EQ(SevenZip({"a", "-t7z", "-bso0", "-bsp0", "-mx=0", "-mhc=off", archive.string(), (src / ".").string()}),
            0);
  platform::File package;
  ASSERT_TRUE(package.Open(archive, platform::File::Mode::kRead));

  std::ofstream("/proc/self/clear_refs") << "5";  // VmHWM starts again from VmRSS
  const uint64_t before = StatusBytes("VmRSS");
  ar::ArchiveContents contents;
  const ar::ArchiveResult result = ar::Inspect(package, &contents);
  const uint64_t peak = StatusBytes("VmHWM");
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_EQ(contents.entries, uint64_t{kFolders} * kFilesEach + kFolders);
  EXPECT_EQ(contents.bytes, 0u);
  ASSERT_GT(peak, 0u);
  EXPECT_LT(peak - std::min(peak, before), kGrowthBound) << "resident " << before << " bytes, peak " << peak;
  RecordProperty("checker_peak_growth_bytes", std::to_string(peak - std::min(peak, before)));
}

// A Windows link (a reparse point, whose data is not a plain target) is
// refused as it is listed: the engine is not asked to unpack anything.
TEST_F(ArchiveTest, WindowsLinkIsRefused) {
  const fs::path engine = work / "engine.sh";
  WriteText(engine,
            "#!/bin/sh\n"
            "case \"$1\" in\n"
            "  l) printf 'Path = junction\\nSize = 40\\nAttributes = DL\\n\\n' ;;\n"
            "  *) touch \"$(dirname \"$0\")/unpacked\" ;;\n"
            "esac\n");
  fs::permissions(engine, fs::perms::owner_all);
  WriteText(work / "pkg.7z", "listed by the stand-in");
  ::setenv("VELMARS_7ZZ", engine.c_str(), 1);
  auto result = ExtractHeld(work / "pkg.7z", work / "out");
  ::unsetenv("VELMARS_7ZZ");
  EXPECT_FALSE(result.ok());
  EXPECT_NE(result.message.find("junction is a Windows link"), std::string::npos) << result.message;
  EXPECT_FALSE(fs::exists(work / "unpacked"));
}

namespace {

// A shell script standing in for the engine (VELMARS_7ZZ) while it lives.
class EngineStandin {
 public:
  EngineStandin(const fs::path& script, const std::string& body) {
    WriteText(script, "#!/bin/sh\n" + body);
    fs::permissions(script, fs::perms::owner_all);
    ::setenv("VELMARS_7ZZ", script.c_str(), 1);
  }
  ~EngineStandin() { ::unsetenv("VELMARS_7ZZ"); }
  EngineStandin(const EngineStandin&) = delete;
  EngineStandin& operator=(const EngineStandin&) = delete;
};

std::string Quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The engine's runs, one command word a line, sorted (two run side by side).
std::vector<std::string> EngineRuns(const fs::path& record) {
  std::vector<std::string> runs;
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) runs.push_back(line);
  std::sort(runs.begin(), runs.end());
  return runs;
}

}  // namespace

// 32,000 links with names of 200 bytes (6.4 MB of names): the check lists
// the archive once and reads its data once beside a second listing,
// whatever the number of links, and the unpack is one more run. Asking
// the engine for the links by name, 64 KiB of names at a time, took 300
// runs and minutes. One link among them that climbs out refuses it all.
TEST_F(ArchiveTest, ThirtyTwoThousandLinksAreCheckedInThreeEngineRuns) {
  constexpr int kLinks = 32000;
  const fs::path src = work / "src";
  WriteText(src / "f.txt", "x");
  for (int i = 0; i < kLinks; ++i) {
    std::string name = "link-" + std::to_string(i) + "-";
    name.resize(200, 'n');
    fs::create_symlink("f.txt", src / name);
  }
  // Without header compression, which takes 7zz long for this many names;
  // the listing is the same.
  const std::vector<std::string> pack = {"a", "-t7z", "-snl", "-bso0", "-bsp0", "-mx=0", "-mhc=off"};
  const fs::path archive = work / "links.7z";
  std::vector<std::string> args = pack;
  args.insert(args.end(), {archive.string(), (src / ".").string()});
  ASSERT_EQ(SevenZip(args), 0);

  const fs::path record = work / "runs";
  EngineStandin engine(work / "counting-7zz", "echo \"$1\" >> " + Quoted(record) + "\nexec /usr/bin/7zz \"$@\"\n");
  const ar::ArchiveResult result = ExtractHeld(archive, work / "out");
  ASSERT_TRUE(result.ok()) << result.message;
  EXPECT_EQ(EngineRuns(record), (std::vector<std::string>{"l", "l", "x", "x"}));
  int links = 0;
  for (const auto& entry : fs::directory_iterator(work / "out")) {
    if (entry.is_symlink() && fs::read_symlink(entry.path()) == "f.txt") ++links;
  }
  EXPECT_EQ(links, kLinks);

  // One more link, leading out.
  fs::create_directories(work / "bad");
  fs::create_symlink("../../outside", work / "bad/zz-out");
  args = pack;
  args.insert(args.end(), {archive.string(), (work / "bad/.").string()});
  ASSERT_EQ(SevenZip(args), 0);
  fs::remove(record);
  const ar::ArchiveResult refused = ExtractHeld(archive, work / "out2");
  EXPECT_EQ(refused.code, 2);
  EXPECT_NE(refused.message.find("Dangerous link path refused: zz-out -> ../../outside"), std::string::npos)
      << refused.message;
  EXPECT_TRUE(fs::is_empty(work / "out2"));
  EXPECT_EQ(EngineRuns(record), (std::vector<std::string>{"l", "l", "x"}));
}

namespace {

struct CheckStopCase {
  const char* name;
  const char* blocked;  // the engine's first two words in the run that does not end
};

void PrintTo(const CheckStopCase& c, std::ostream* os) { *os << c.name; }

using ArchiveCheckStopTest = ArchiveCaseTest<CheckStopCase>;

}  // namespace

// A stop while the entries are checked, before anything is unpacked, ends
// the engine that checks them, as one during the unpack does.
TEST_P(ArchiveCheckStopTest, StopEndsTheCheck) {
  const CheckStopCase& c = GetParam();
  WriteText(work / "src/f.txt", "x");
  fs::create_symlink("f.txt", work / "src/link");
  ASSERT_TRUE(ar::Create(work / "pkg.7z", work / "src", /*store_links=*/true).ok());
  const fs::path marker = work / "blocked";
  const fs::path finished = work / "finished";
  EngineStandin engine(work / "stuck-7zz", "if [ \"$1 $2\" = '" + std::string(c.blocked) + "' ]; then : > " +
                                               Quoted(marker) + "; sleep 120; : > " + Quoted(finished) +
                                               "; exit 0; fi\nexec /usr/bin/7zz \"$@\"\n");
  platform::File package;
  ASSERT_TRUE(package.Open(work / "pkg.7z", platform::File::Mode::kRead));
  fs::create_directories(work / "out");
  platform::UniqueFd held(::open((work / "out").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ar::ExtractOptions options;
  options.stop = [&marker] { return fs::exists(marker); };
  const ar::ArchiveResult result = ar::ExtractFrom(package, held.get(), options);
  EXPECT_EQ(result.code, ar::kStopped) << result.message;
  EXPECT_TRUE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(finished)) << "the check's engine was left to end by itself";
  EXPECT_TRUE(fs::is_empty(work / "out"));
}

INSTANTIATE_TEST_SUITE_P(Table, ArchiveCheckStopTest,
                         ::testing::Values(CheckStopCase{"WhileListing", "l -slt"},
                                           CheckStopCase{"WhileReadingLinkTargets", "x -so"}),
                         [](const ::testing::TestParamInfo<CheckStopCase>& info) { return info.param.name; });

namespace {

// The engine's error text as it reads in a user's language.
struct EngineFailureCase {
  const char* name;
  std::string error_text;
  bool no_room;
};

void PrintTo(const EngineFailureCase& c, std::ostream* os) { *os << c.name; }

using ArchiveEngineFailureTest = ArchiveCaseTest<EngineFailureCase>;

}  // namespace

// A full disk is told by the error number the engine reports, not by the
// system's text, which follows the locale; the engine itself runs in the C
// locale, so that its text is the same for every user.
TEST_P(ArchiveEngineFailureTest, FullDiskIsToldByItsErrorNumber) {
  const EngineFailureCase& c = GetParam();
  WriteText(work / "src/f.txt", "x");
  ASSERT_TRUE(ar::Create(work / "pkg.7z", work / "src").ok());
  WriteText(work / "error.txt", c.error_text);
  const fs::path locale = work / "locale";
  EngineStandin engine(work / "failing-7zz", "if [ \"$1\" = x ]; then echo \"$LC_ALL\" > " + Quoted(locale) +
                                                 "; cat " + Quoted(work / "error.txt") +
                                                 " >&2; exit 2; fi\nexec /usr/bin/7zz \"$@\"\n");
  const ar::ArchiveResult result = ExtractHeld(work / "pkg.7z", work / "out");
  EXPECT_EQ(result.code, 2);
  EXPECT_EQ(result.no_room, c.no_room) << result.message;
  EXPECT_NE(result.message.find("errno="), std::string::npos) << result.message;
  EXPECT_EQ(ReadText(locale), "C\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, ArchiveEngineFailureTest,
    ::testing::Values(
        EngineFailureCase{"FullDiskInGerman",
                          "\nSystem ERROR:\nerrno=28 : Auf dem Ger\xc3\xa4t ist kein Speicherplatz mehr verf\xc3\xbcgbar\n",
                          true},
        EngineFailureCase{"FileOnAFullDiskInFrench",
                          "ERROR: Cannot open output file : errno=28 : Aucun espace disponible sur le "
                          "p\xc3\xa9riph\xc3\xa9rique : out/f.txt\n",
                          true},
        EngineFailureCase{"QuotaInSpanish", "\nSystem ERROR:\nerrno=122 : Se ha excedido la cuota de disco\n", true},
        EngineFailureCase{"OtherErrorInGerman", "\nSystem ERROR:\nerrno=5 : Eingabe-/Ausgabefehler\n", false},
        EngineFailureCase{"LongerNumberStartingAlike", "\nSystem ERROR:\nerrno=280 : ?\n", false}),
    [](const ::testing::TestParamInfo<EngineFailureCase>& info) { return info.param.name; });
