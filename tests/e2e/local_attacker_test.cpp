// Whole silent installs as root against another user of the machine: a
// download folder that user can change (its own, one open to all, one below
// a folder of theirs, a shared sticky one), where they plant links or keep
// swapping the package; and a machine folder they prepared. Nothing of theirs
// is ever unpacked or run, and nothing is written through their links.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "e2e_install_env.h"
#include "platform/sysroot.h"

namespace e2e {
namespace {

constexpr uid_t kOther = 65534;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A folder outside the machine, so that another user can reach it.
class HostFolder {
 public:
  HostFolder() {
    std::string tmpl = (fs::temp_directory_path() / "velmars-dl-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) path_ = buf.data();
    ::chmod(path_.c_str(), 0755);
  }
  ~HostFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Another user who keeps putting `evil` in place of `target` (a swap by
// rename, as a user who can write the folder can) until stopped.
class Swapper {
 public:
  Swapper(const fs::path& evil, const fs::path& target) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(3);
      const std::string bytes = ReadAll(evil);
      const fs::path staging = target.parent_path() / ".staging";
      for (int i = 0; i < 600000; ++i) {
        { std::ofstream(staging, std::ios::binary) << bytes; }
        ::rename(staging.c_str(), target.c_str());
        ::usleep(1000);
      }
      ::_exit(0);
    }
  }
  ~Swapper() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

enum class Attack { kPlantedLinks, kSwappedPackage };

struct HostileCase {
  const char* name;
  // Makes <base>/dl (or what leads to it) changeable by the other user.
  std::function<void(const fs::path& base)> prepare;
  Attack attack;
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileDownloadFolderTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileDownloadFolderTest, NothingOfTheirsIsUnpackedRunOrWrittenThrough) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, against another user";
  const HostileCase& c = GetParam();
  InstallEnv env;
  const auto good = env.AddPackage(testing_support::PackageSpec());
  testing_support::PackageSpec evil_spec;
  evil_spec.version = "6.6.6";
  const auto evil = testing_support::BuildPackage(env.sysroot().path() / "evil", evil_spec);
  env.StartServers();
  env.Stamp();

  HostFolder base;
  const fs::path dl = base.path() / "dl";
  fs::create_directories(dl);
  c.prepare(base.path());
  // What the other user has ready: their package (with the very bytes the
  // gateway names, or their own) and a file of root's to be overwritten.
  const fs::path theirs = base.path() / "theirs.7z";
  fs::copy_file(good.file, theirs);
  ::chown(theirs.c_str(), kOther, kOther);
  const fs::path precious = base.path() / "precious";
  std::ofstream(precious) << "precious";
  const fs::path package = dl / (good.name + ".7z");
  std::unique_ptr<Swapper> swapper;
  if (c.attack == Attack::kPlantedLinks) {
    fs::create_symlink(theirs, package);
    fs::create_symlink(precious, dl / (good.name + ".7z.ranger"));
    fs::create_symlink(precious, dl / (good.name + ".7z.rgindex"));
    for (const char* name : {".7z", ".7z.ranger", ".7z.rgindex"}) ::lchown((dl / (good.name + name)).c_str(), kOther, kOther);
  } else {
    fs::copy_file(evil.file, base.path() / "evil.7z");
    ::chown((base.path() / "evil.7z").c_str(), kOther, kOther);
    swapper = std::make_unique<Swapper>(base.path() / "evil.7z", package);
  }

  EXPECT_EQ(env.RunSilent({"--download-directory", dl.string()}), 2) << env.Log();
  swapper.reset();
  const std::string log = env.Log();
  EXPECT_NE(log.find("download directory " + dl.string() + " cannot be used: /"), std::string::npos) << log;
  EXPECT_TRUE(env.StandinLines("Setup.exe.jsonl").empty());  // nothing ran
  EXPECT_TRUE(env.FindFiles("PlayHarborLauncher.exe").empty());  // nothing was unpacked
  EXPECT_EQ(ReadAll(precious), "precious");
  EXPECT_EQ(testing_support::FileMd5Lower(theirs), good.md5);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileDownloadFolderTest,
    ::testing::Values(
        HostileCase{"TheirOwnFolder", [](const fs::path& b) { ::chown((b / "dl").c_str(), kOther, kOther); },
                    Attack::kPlantedLinks},
        HostileCase{"FolderOpenToAll", [](const fs::path& b) { ::chmod((b / "dl").c_str(), 0777); },
                    Attack::kSwappedPackage},
        HostileCase{"BelowAFolderOfTheirs", [](const fs::path& b) { ::chown(b.c_str(), kOther, kOther); },
                    Attack::kSwappedPackage},
        HostileCase{"SharedStickyFolder", [](const fs::path& b) { ::chmod((b / "dl").c_str(), 01777); },
                    Attack::kPlantedLinks}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// A download folder of root's outside the machine, below the shared sticky
// temporary folder, is good input: made private when missing, then used.
TEST(LocalAttackerTest, OwnFolderBelowTheSharedTemporaryFolderIsUsed) {
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  HostFolder base;
  const fs::path dl = base.path() / "new" / "dl";
  EXPECT_EQ(env.RunSilent({"--download-directory", dl.string()}), 0) << env.Log();
  EXPECT_EQ(env.StandinLines("Setup.exe.jsonl").size(), 1u);
  EXPECT_TRUE(fs::exists(dl / "playharbor_main.7z"));
  struct stat st {};
  ASSERT_EQ(::stat(dl.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The package was unpacked into a private folder of its own.
  const auto setups = env.StandinLines("Setup.exe.jsonl");
  ASSERT_EQ(setups.size(), 1u);
  ASSERT_EQ(::stat(setups[0]["component_dir"].get<std::string>().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);
}

// A machine folder another user prepared (their settings naming the gateway
// and packages of their choice) is refused before anything of it is used.
TEST(LocalAttackerTest, SysrootPreparedByAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root, against another user";
  InstallEnv env;
  env.AddPackage(testing_support::PackageSpec());
  env.StartServers();
  env.Stamp();
  HostFolder base;
  const fs::path theirs = base.path() / "sysroot";
  fs::copy(env.sysroot().path(), theirs, fs::copy_options::recursive);
  fs::remove(theirs / "PlayHarborInstaller.exe");
  ASSERT_EQ(testing_support::RunProgram({"chown", "-R", "65534:65534", theirs.string()}), 0);
  const fs::path machine_files = theirs / "registry.db";
  const bool had_registry = fs::exists(machine_files);
  const std::string previous = std::getenv("VELMARS_SYSROOT");
  ::setenv("VELMARS_SYSROOT", theirs.c_str(), 1);
  const int code = env.RunSilent();
  ::setenv("VELMARS_SYSROOT", previous.c_str(), 1);
  EXPECT_EQ(code, platform::kSysrootRefusedExitCode);
  EXPECT_FALSE(fs::exists(theirs / "standins" / "Setup.exe.jsonl"));
  EXPECT_EQ(fs::exists(machine_files), had_registry);
  EXPECT_TRUE(env.gateway()->Requests().empty());
}

}  // namespace
}  // namespace e2e
