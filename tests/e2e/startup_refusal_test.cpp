// Whole runs on a machine whose shared state cannot be used: a damaged,
// read-only or full sysroot, named objects that cannot be made or stay
// locked by another process. Each run ends by itself with 101 and its reason
// on stderr (and in the log when it can be written), never by a signal, a
// hang or a false success. A second installer refused by the instance mutex
// exits 101 too, and a close request ends a run blocked on a held registry
// lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/named_mutex.h"
#include "support/child_process.h"
#include "support/held_lock.h"
#include "support/holding_listener.h"
#include "support/installer_program.h"
#include "support/test_sysroot.h"
#include "support/tmpfs_mount.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::HeldFileLock;

// Every run here ends by itself long before this; one that does not is
// killed and fails its test.
constexpr std::chrono::seconds kRunLimit{30};

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A fresh machine with a stamped installer kept outside it (the machine may
// be read-only or full), optionally on a small tmpfs of its own.
class BrokenMachine {
 public:
  BrokenMachine() {
    std::string tmpl = (fs::temp_directory_path() / "velmars-prog-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (::mkdtemp(buf.data())) program_dir_ = buf.data();
    program_ = (program_dir_ / "PlayHarborInstaller.exe").string();
    stamped_ = testing_support::StampInstaller(program_, R"({"channel_id":2077,"display_name":"Game"})") == 0;
  }
  ~BrokenMachine() {
    tmpfs_.reset();
    std::error_code ec;
    fs::remove_all(program_dir_, ec);
  }

  bool stamped() const { return stamped_; }
  const std::string& program() const { return program_; }
  testing_support::TestSysroot& sysroot() { return sysroot_; }
  const fs::path& root() const { return sysroot_.path(); }

  // Puts the machine on a tmpfs of `size` bytes (owner only, as a sysroot
  // must be).
  void MountTmpfs(size_t size) {
    tmpfs_ = std::make_unique<testing_support::TmpfsMount>(root(), size);
    ASSERT_TRUE(tmpfs_->ok()) << tmpfs_->error();
  }
  void RemountReadOnly() { ASSERT_TRUE(tmpfs_ && tmpfs_->RemountReadOnly()); }
  void WriteSettings() { sysroot_.WriteJson("settings.json", {{"timing_scale", 0.01}}); }

  // Runs the installer with `args`; its exit code (-1 when killed at the
  // limit or ended by a signal), its stdout and stderr in *output.
  int Run(const std::vector<std::string>& args, std::string* output) {
    const fs::path out = program_dir_ / "output.txt";
    std::vector<std::string> argv = {program_};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    {
      testing_support::ChildProcess run(argv, out.string());
      code = run.Wait(kRunLimit);
    }
    *output = ReadWhole(out);
    fs::remove(out);
    return code;
  }

  std::string Log() const {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->path().filename() == "velmars_install.log") return ReadWhole(it->path());
    }
    return "";
  }

 private:
  testing_support::TestSysroot sysroot_;
  fs::path program_dir_;
  std::string program_;
  bool stamped_ = false;
  std::unique_ptr<testing_support::TmpfsMount> tmpfs_;
};

struct BrokenMachineCase {
  const char* name;
  // Breaks the machine; may keep what it needs alive in *keep.
  std::function<void(BrokenMachine&, std::unique_ptr<HeldFileLock>* keep)> prepare;
  std::vector<std::string> args;
  // Parts of the reason, found on stderr.
  std::vector<std::string> reason;
  bool log_written;
};

void PrintTo(const BrokenMachineCase& c, std::ostream* os) { *os << c.name; }

class BrokenMachineTest : public ::testing::TestWithParam<BrokenMachineCase> {};

TEST_P(BrokenMachineTest, RunEndsWith101AndItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts file systems and plays another process's locks";
  const BrokenMachineCase& c = GetParam();
  BrokenMachine machine;
  ASSERT_TRUE(machine.stamped());
  std::unique_ptr<HeldFileLock> keep;
  c.prepare(machine, &keep);
  if (HasFatalFailure()) return;
  ::unsetenv("DISPLAY");  // a windowed run would answer a box at once

  std::string output;
  const int code = machine.Run(c.args, &output);
  EXPECT_EQ(code, 101) << output;
  EXPECT_NE(output.find("start-up failed: "), std::string::npos) << output;
  for (const std::string& part : c.reason) EXPECT_NE(output.find(part), std::string::npos) << part << "\n" << output;
  // A failure, not the refusal of a second installer.
  const std::string log = machine.Log();
  EXPECT_EQ(log.find("检测到有另一安装进程运行中"), std::string::npos) << log;
  if (c.log_written) {
    EXPECT_NE(log.find("start-up failed: " + c.reason.front()), std::string::npos) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
  }
}

std::vector<BrokenMachineCase> BrokenMachineCases() {
  const std::vector<std::string> silent = {"--mode", "2"};
  std::vector<BrokenMachineCase> cases;
  cases.push_back({"RandomBytesRegistry",
                   [](BrokenMachine& m, std::unique_ptr<HeldFileLock>*) {
                     m.WriteSettings();
                     std::string bytes(8192, '\0');
                     std::mt19937 random(34);
                     for (char& b : bytes) b = static_cast<char>(random());
                     m.sysroot().WriteFile("registry.db", bytes);
                   },
                   silent,
                   {"the registry ", "registry.db cannot be used: file is not a database"},
                   true});
  cases.push_back({"ReadOnlySysroot",
                   [](BrokenMachine& m, std::unique_ptr<HeldFileLock>*) {
                     m.MountTmpfs(4 << 20);
                     m.WriteSettings();
                     m.RemountReadOnly();
                   },
                   silent,
                   {"registry.db cannot be opened: Read-only file system"},
                   false});
  cases.push_back({"FullSysroot",
                   [](BrokenMachine& m, std::unique_ptr<HeldFileLock>*) {
                     m.MountTmpfs(1 << 20);
                     m.WriteSettings();
                     testing_support::FillFileSystem(m.root() / "filler");
                   },
                   silent,
                   {"registry.db cannot be used: database or disk is full"},
                   false});
  // A machine used before: its registry still takes small writes, but the
  // machine id's shared section cannot get its block.
  cases.push_back({"FullSysrootWithAUsedRegistry",
                   [](BrokenMachine& m, std::unique_ptr<HeldFileLock>*) {
                     m.MountTmpfs(4 << 20);
                     m.WriteSettings();
                     std::string output;
                     ASSERT_EQ(m.Run({"--mode", "2", "--install-action", "5"}, &output), 0) << output;
                     fs::remove_all(m.root() / "objects" / "section");
                     testing_support::FillFileSystem(m.root() / "filler");
                   },
                   silent,
                   {"the shared section ", "cannot be reserved (32 bytes): No space left on device"},
                   false});
  // Windowed, so that a failure taken for another installer would show
  // that installer's box.
  cases.push_back({"InstanceMutexThatCannotBeOpened",
                   [](BrokenMachine& m, std::unique_ptr<HeldFileLock>*) {
                     m.WriteSettings();
                     fs::create_directories(m.root() / "objects/mutex/global/PlayHarborInstaller.exe");
                   },
                   {},
                   {"the named mutex Global\\PlayHarborInstaller.exe cannot be opened: ",
                    "objects/mutex/global/PlayHarborInstaller.exe: Is a directory"},
                   true});
  // The analytics store's mutex held by another process is no refusal: see
  // AnalyticsObjectTest (stray_input_test.cpp).
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Cases, BrokenMachineTest, ::testing::ValuesIn(BrokenMachineCases()),
                         [](const ::testing::TestParamInfo<BrokenMachineCase>& info) { return info.param.name; });

// The refusal's code is the process's exit code, so that a calling program
// does not take it for success.
TEST(StartupRefusalTest, SecondInstallerRefusedByTheInstanceMutexExits101) {
  BrokenMachine machine;
  ASSERT_TRUE(machine.stamped());
  machine.WriteSettings();
  bool exists = true;
  auto first = platform::NamedMutex::Create("Global\\PlayHarborInstaller.exe", &exists);
  ASSERT_NE(first, nullptr);
  std::string output;
  EXPECT_EQ(machine.Run({"--mode", "2"}, &output), 101) << output;
  EXPECT_NE(output.find("another installer is running"), std::string::npos) << output;
  const std::string log = machine.Log();
  EXPECT_EQ(log.find("start-up failed"), std::string::npos) << log;
  EXPECT_EQ(log.find("not install bcc"), std::string::npos) << log;  // no install object
  EXPECT_NE(log.find("log end"), std::string::npos) << log;
  // The first one keeps its mutex.
  EXPECT_TRUE(platform::NamedMutex::Exists("Global\\PlayHarborInstaller.exe"));
}

// A registry lock that another process holds for good: the start-up waits
// on it within its bound, and a close request meanwhile ends the run at
// once through the exit path, with the cancel code.
TEST(StartupRefusalTest, CloseRequestEndsARunBlockedOnAHeldRegistryLock) {
  BrokenMachine machine;
  ASSERT_TRUE(machine.stamped());
  machine.WriteSettings();
  std::string output;
  ASSERT_EQ(machine.Run({"--mode", "2", "--install-action", "5"}, &output), 0) << output;
  // A plain record lock on the whole file, which SQLite's locks meet.
  const int fd = ::open((machine.root() / "registry.db").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(fd, F_SETLK, &lock), 0);

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const size_t log_before = machine.Log().size();
    const fs::path out = machine.root() / "run.txt";
    testing_support::ChildProcess run({machine.program(), "--mode", "2"}, out.string());
    ASSERT_TRUE(run.started());
    // Into the start-up's wait on the registry.
    ASSERT_TRUE(testing_support::WaitUntil(
        [&] { return machine.Log().find("[Architecture]", log_before) != std::string::npos; }, 10s));
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(run.Running());
    // The exit path's own waits (the analytics transport's 1 s among them)
    // are bounded: the run ends well within this.
    const int status = run.Signal(sig, 10s);
    ASSERT_NE(status, -1) << "still running after the close request";
    EXPECT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 102);
    const std::string log = machine.Log().substr(log_before);
    EXPECT_NE(log.find("close request during the start-up; the run ends with 102"), std::string::npos) << log;
    EXPECT_NE(log.find("log end"), std::string::npos) << log;
    std::error_code ec;
    fs::remove(out, ec);
  }
  ::close(fd);
}

// The start-up waits up to 10 s for the app information the gateway gives;
// a close request ends that wait, so the run ends well within the exit path's
// limit instead of after it.
TEST(StartupRefusalTest, CloseRequestEndsTheWaitForTheAppInformation) {
  BrokenMachine machine;
  ASSERT_TRUE(machine.stamped());
  testing_support::HoldingListener gateway;
  const std::string host = "127.0.0.1:" + std::to_string(gateway.port());
  machine.sysroot().WriteJson("settings.json", {{"gateway_host", host}, {"gateway_test_host", host}});
  const fs::path out = machine.root() / "run.txt";
  testing_support::ChildProcess run({machine.program(), "--mode", "2"}, out.string());
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(testing_support::WaitUntil([&] { return gateway.accepted() > 0; }, 10s)) << machine.Log();
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(run.Running());
  const int status = run.Signal(SIGTERM, 5s);
  ASSERT_NE(status, -1) << "still running after the close request\n" << machine.Log();
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 102);
  const std::string log = machine.Log();
  EXPECT_NE(log.find("close request during the start-up; the run ends with 102"), std::string::npos) << log;
}

}  // namespace
