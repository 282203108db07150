/*
 * Tests the registry kept as a SQLite database, registry.db, in the current test sysroot. Keys are
 * rows of reg_keys (hive, path), and values are rows of reg_values (hive, path, name, type, data).
 * The tests check stored rows, case-insensitive names that keep their first spelling, error codes,
 * enumeration order, the merged classes root, 32-bit redirection and concurrent writers. They also
 * cover how a damaged file, a full disk and a lock held elsewhere fail. RegistrySql runs SQL
 * straight against the file to read or plant rows. RegistryLockHolder keeps a write transaction
 * open in a separate sqlite3 process.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_launch.h"
#include "platform/close_request.h"
#include "platform/machine_fault.h"
#include "support/sqlite_readback.h"
#include "support/test_sysroot.h"
#include "support/tmpfs_mount.h"

namespace reg = platform::reg;
using testing_support::RegistrySql;
using testing_support::TestSysroot;

namespace {

// Encodes v as 8 little-endian bytes, the QWORD layout. Qword(0x0102) gives byte 02, then 01, then
// six zero bytes.
std::string Qword(uint64_t v) {
  std::string data;
  for (int i = 0; i < 8; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return data;
}

// Lists the direct sub-keys of path and fails the current test if the enumeration does not
// succeed; the 64-bit view is the default.
std::vector<std::string> SubKeys(reg::Root root, const std::string& path, reg::View view = reg::View::k64) {
  std::vector<std::string> names;
  EXPECT_EQ(reg::EnumSubKeys(root, path, &names, view), reg::kSuccess) << path;
  return names;
}

std::string FileBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// "At once": well under the 5 s that a lock held elsewhere is waited on.
constexpr auto kAtOnce = std::chrono::milliseconds(2500);

// Another program (the sqlite3 shell, which shares no SQLite state with
// us) that holds the registry's write lock, an open write transaction, until
// `hold` has passed (forever when zero).
class RegistryLockHolder {
 public:
  // Starts sqlite3 on the file with piped stdin and stdout and sends BEGIN IMMEDIATE, which takes
  // the write lock at once. The SELECT's answer 'held' proves the lock is taken before the
  // constructor returns, and a failed step leaves held false.
  RegistryLockHolder(const std::filesystem::path& file, std::chrono::milliseconds hold) {
    platform::LaunchSpec spec;
    spec.program = "sqlite3";
    spec.search_path = true;
    spec.argv = {"sqlite3", file.string()};
    spec.in = platform::ChildStream::Pipe();
    spec.out = platform::ChildStream::Pipe();
    if (platform::LaunchChild(spec, &child_) != 0) return;
    const std::string script = "BEGIN IMMEDIATE;\nSELECT 'held';\n";
    if (::write(child_.in.get(), script.data(), script.size()) != static_cast<ssize_t>(script.size())) return;
    char answer[5] = {};
    // Only the four letters are read; the newline after them stays in the pipe.
    held_ = ::read(child_.out.get(), answer, 4) == 4 && std::string(answer) == "held";
    // With a positive hold, a thread kills sqlite3 after that time, which ends its open
    // transaction. With zero, the lock stays until destruction.
    if (hold.count() > 0) {
      releaser_ = std::thread([this, hold] {
        std::this_thread::sleep_for(hold);
        Release();
      });
    }
  }
  // Joins the releaser first so Release never runs on two threads at once; a second call then
  // finds pid -1 and does nothing.
  ~RegistryLockHolder() {
    if (releaser_.joinable()) releaser_.join();
    Release();
  }
  bool held() const { return held_; }

 private:
  void Release() {
    if (child_.pid <= 0) return;
    platform::KillChild(child_.pid);
    platform::WaitChild(child_.pid);
    child_.pid = -1;
  }

  platform::LaunchedChild child_;
  bool held_ = false;
  std::thread releaser_;
};

}  // namespace

TEST(PlatformRegistry, WritesRowsAsTheSchemaSays) {
  TestSysroot root;
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, "SOFTWARE\\Corvane\\PlayHarbor"), reg::kSuccess);
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, "SOFTWARE\\Corvane\\PlayHarbor", "InstallPath", reg::kRegSz,
                          reg::EncodeString("C:\\A")),
            reg::kSuccess);
  ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, "Software\\Corvane"), reg::kSuccess);
  ASSERT_EQ(reg::SetValue(reg::Root::kCurrentUser, "Software\\Corvane", "", reg::kRegQword, Qword(0x0102)),
            reg::kSuccess);

  // Creating a key also creates each missing parent, one row per key in creation order. Hives are
  // stored by short names such as HKLM and HKCU.
  EXPECT_EQ(RegistrySql(root, "SELECT hive, path FROM reg_keys ORDER BY rowid"),
            "HKLM|SOFTWARE\nHKLM|SOFTWARE\\Corvane\nHKLM|SOFTWARE\\Corvane\\PlayHarbor\n"
            "HKCU|Software\nHKCU|Software\\Corvane\n");
  // The default value has an empty name. kRegSz is stored as type 1 and kRegQword as 11. The QWORD
  // 0x0102 is kept as 0201000000000000.
  EXPECT_EQ(RegistrySql(root, "SELECT hive, path, name, type, hex(data) FROM reg_values ORDER BY rowid"),
            "HKLM|SOFTWARE\\Corvane\\PlayHarbor|InstallPath|1|43003A005C0041000000\n"
            "HKCU|Software\\Corvane||11|0201000000000000\n");
  // The database runs in write-ahead log mode.
  EXPECT_EQ(RegistrySql(root, "PRAGMA journal_mode"), "wal\n");

  struct stat st {};
  ASSERT_EQ(::stat((root.path() / "registry.db").c_str(), &st), 0);
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PlatformRegistry, ReadsRowsPutInByHand) {
  TestSysroot root;
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, "SOFTWARE"), reg::kSuccess);  // makes the schema
  RegistrySql(root,
              "INSERT INTO reg_keys VALUES('HKLM','SOFTWARE\\Injected');"
              "INSERT INTO reg_values VALUES('HKLM','SOFTWARE\\Injected','Blob',3,X'00ABFF');"
              "INSERT INTO reg_values VALUES('HKLM','SOFTWARE\\Injected','Empty',1,X'');");
  uint32_t type = 0;
  std::string data;
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, "software\\injected", "BLOB", &type, &data), reg::kSuccess);
  EXPECT_EQ(type, reg::kRegBinary);
  EXPECT_EQ(data, std::string("\x00\xAB\xFF", 3));
  ASSERT_EQ(reg::QueryValue(reg::Root::kLocalMachine, "SOFTWARE\\Injected", "Empty", &type, &data), reg::kSuccess);
  EXPECT_EQ(type, reg::kRegSz);
  EXPECT_TRUE(data.empty());
  // Enumeration reports the stored last path component.
  EXPECT_EQ(SubKeys(reg::Root::kLocalMachine, "SOFTWARE"), std::vector<std::string>{"Injected"});
}

TEST(PlatformRegistry, NamesIgnoreCaseAndKeepTheFirstCase) {
  TestSysroot root;
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, "SOFTWARE\\Corvane"), reg::kSuccess);
  // A trailing backslash is ignored, and differently cased parents reuse the existing rows.
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, "software\\CORVANE\\Sub\\"), reg::kSuccess);
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, "SOFTWARE\\Corvane", "Version", reg::kRegSz,
                          reg::EncodeString("1")),
            reg::kSuccess);
  // VERSION replaces the data of the Version row but keeps its first spelling. 32000000 is
  // EncodeString("2").
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, "software\\corvane", "VERSION", reg::kRegSz,
                          reg::EncodeString("2")),
            reg::kSuccess);

  EXPECT_EQ(RegistrySql(root, "SELECT path FROM reg_keys ORDER BY rowid"),
            "SOFTWARE\nSOFTWARE\\Corvane\nSOFTWARE\\Corvane\\Sub\n");
  EXPECT_EQ(RegistrySql(root, "SELECT path, name, hex(data) FROM reg_values"), "SOFTWARE\\Corvane|Version|32000000\n");
  // A leading backslash is ignored too.
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, "\\Software\\corvane\\SUB"), reg::kSuccess);
  EXPECT_EQ(SubKeys(reg::Root::kLocalMachine, "software\\corvane"), std::vector<std::string>{"Sub"});
}

TEST(PlatformRegistry, ErrorCodes) {
  TestSysroot root;
  const auto hklm = reg::Root::kLocalMachine;
  uint32_t type = 0;
  std::string data;
  EXPECT_EQ(reg::OpenKey(hklm, "SOFTWARE\\Missing"), reg::kFileNotFound);
  // An empty path names the hive itself, which counts as present.
  EXPECT_EQ(reg::OpenKey(hklm, ""), reg::kSuccess);  // the hive itself
  EXPECT_EQ(reg::SetValue(hklm, "SOFTWARE\\Missing", "x", reg::kRegSz, reg::EncodeString("v")), reg::kFileNotFound);
  EXPECT_EQ(reg::QueryValue(hklm, "SOFTWARE\\Missing", "x", &type, &data), reg::kFileNotFound);
  ASSERT_EQ(reg::CreateKey(hklm, "SOFTWARE\\A\\B"), reg::kSuccess);
  EXPECT_EQ(reg::QueryValue(hklm, "SOFTWARE\\A", "x", &type, &data), reg::kFileNotFound);
  EXPECT_EQ(reg::DeleteValue(hklm, "SOFTWARE\\A", "x"), reg::kFileNotFound);
  EXPECT_EQ(reg::DeleteValue(hklm, "SOFTWARE\\Missing", "x"), reg::kFileNotFound);
  // A key with a sub-key cannot be deleted. A value alone does not block deletion, as the later
  // delete of B shows.
  EXPECT_EQ(reg::DeleteKey(hklm, "SOFTWARE\\A"), reg::kAccessDenied);  // has a sub-key
  EXPECT_EQ(reg::DeleteKey(hklm, "SOFTWARE\\Missing"), reg::kFileNotFound);
  // The hive itself cannot be deleted, whether named by an empty path or by a lone backslash.
  EXPECT_EQ(reg::DeleteKey(hklm, ""), reg::kAccessDenied);
  EXPECT_EQ(reg::DeleteKey(hklm, "\\"), reg::kAccessDenied);
  std::vector<std::string> names;
  EXPECT_EQ(reg::EnumSubKeys(hklm, "SOFTWARE\\Missing", &names), reg::kFileNotFound);

  ASSERT_EQ(reg::SetValue(hklm, "SOFTWARE\\A\\B", "v", reg::kRegDword, std::string("\x01\0\0\0", 4)), reg::kSuccess);
  EXPECT_EQ(reg::DeleteKey(hklm, "SOFTWARE\\A\\B"), reg::kSuccess);
  EXPECT_EQ(reg::DeleteKey(hklm, "SOFTWARE\\A"), reg::kSuccess);
  // Deleting B removed its value with it, and SOFTWARE stays because the deletes stop at A.
  EXPECT_EQ(RegistrySql(root, "SELECT count(*) FROM reg_values; SELECT path FROM reg_keys"), "0\nSOFTWARE\n");
}

TEST(PlatformRegistry, EnumerationListsDirectChildrenInCreationOrder) {
  TestSysroot root;
  const auto hkcu = reg::Root::kCurrentUser;
  // P_x, P] and Q share the prefix Software\P or sit beside it without being under it, and
  // Alpha\deep is a grandchild. Enumerating P must list neither.
  for (const char* key : {"Software\\P\\zeta", "Software\\P\\Alpha\\deep", "Software\\P\\mid", "Software\\P_x",
                          "Software\\P]", "Software\\Q"}) {
    ASSERT_EQ(reg::CreateKey(hkcu, key), reg::kSuccess) << key;
  }
  // Children come back in creation order, not sorted.
  EXPECT_EQ(SubKeys(hkcu, "Software\\P"), (std::vector<std::string>{"zeta", "Alpha", "mid"}));
  EXPECT_EQ(SubKeys(hkcu, ""), std::vector<std::string>{"Software"});
  EXPECT_EQ(SubKeys(hkcu, "Software\\P\\mid"), std::vector<std::string>{});

  for (const char* name : {"b", "a", "c"}) {
    ASSERT_EQ(reg::SetValue(hkcu, "Software\\P", name, reg::kRegSz, reg::EncodeString(name)), reg::kSuccess);
  }
  ASSERT_EQ(reg::SetValue(hkcu, "Software\\P", "B", reg::kRegQword, Qword(5)), reg::kSuccess);  // keeps place
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::EnumValues(hkcu, "Software\\P", &values), reg::kSuccess);
  // Setting B replaced the type and data of b in place, so there are still three values.
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0].name, "b");
  EXPECT_EQ(values[0].type, reg::kRegQword);
  EXPECT_EQ(values[0].data, Qword(5));
  EXPECT_EQ(values[1].name, "a");
  EXPECT_EQ(values[2].name, "c");
}

TEST(PlatformRegistry, ClassesRootReadsUserFirstAndWritesMachine) {
  TestSysroot root;
  const auto hkcr = reg::Root::kClassesRoot;
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, "Software\\Classes\\.apk\\OpenWithProgids"), reg::kSuccess);
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, "Software\\Classes\\.apk", "", reg::kRegSz,
                          reg::EncodeString("machine")),
            reg::kSuccess);
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, "Software\\Classes\\.apk", "Only", reg::kRegSz,
                          reg::EncodeString("machine-only")),
            reg::kSuccess);
  ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, "Software\\Classes\\.apk\\ShellEx"), reg::kSuccess);
  ASSERT_EQ(reg::SetValue(reg::Root::kCurrentUser, "Software\\Classes\\.apk", "", reg::kRegSz,
                          reg::EncodeString("user")),
            reg::kSuccess);

  uint32_t type = 0;
  std::string data;
  // Reads through the classes root look in HKCU\Software\Classes first and then in HKLM. The
  // default comes from the user, and a value only the machine has comes from the machine.
  ASSERT_EQ(reg::QueryValue(hkcr, ".apk", "", &type, &data), reg::kSuccess);
  EXPECT_EQ(reg::DecodeString(data), "user");
  ASSERT_EQ(reg::QueryValue(hkcr, ".APK", "only", &type, &data), reg::kSuccess);
  EXPECT_EQ(reg::DecodeString(data), "machine-only");
  // Sub-keys of both are merged, the user's first.
  EXPECT_EQ(SubKeys(hkcr, ".apk"), (std::vector<std::string>{"ShellEx", "OpenWithProgids"}));
  std::vector<reg::Value> values;
  ASSERT_EQ(reg::EnumValues(hkcr, ".apk", &values), reg::kSuccess);
  // Values are merged by name, two in all, and the user's default wins.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(reg::DecodeString(values[0].data), "user");

  // Writes through the classes root go to HKLM\Software\Classes.
  ASSERT_EQ(reg::CreateKey(hkcr, "velmars\\shell\\open"), reg::kSuccess);
  ASSERT_EQ(reg::SetValue(hkcr, "velmars", "URL Protocol", reg::kRegSz, reg::EncodeString("")), reg::kSuccess);
  EXPECT_EQ(RegistrySql(root, "SELECT hive, path, name FROM reg_values WHERE path LIKE '%velmars%'"),
            "HKLM|Software\\Classes\\velmars|URL Protocol\n");
  EXPECT_EQ(reg::OpenKey(hkcr, "velmars\\shell\\open"), reg::kSuccess);
  EXPECT_EQ(reg::OpenKey(hkcr, "missing"), reg::kFileNotFound);
  // A delete through the classes root removes the machine key.
  EXPECT_EQ(reg::DeleteKey(hkcr, "velmars\\shell\\open"), reg::kSuccess);
  EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, "Software\\Classes\\velmars\\shell\\open"), reg::kFileNotFound);
}

TEST(PlatformRegistry, View32UsesWow6432Node) {
  TestSysroot root;
  const auto hklm = reg::Root::kLocalMachine;
  ASSERT_EQ(reg::CreateKey(hklm, "SOFTWARE\\Corvane", reg::View::k32), reg::kSuccess);
  // In the 32-bit view, HKLM paths under SOFTWARE gain WOW6432Node after SOFTWARE. The stored path
  // keeps the key's first spelling whatever case the call used.
  ASSERT_EQ(reg::SetValue(hklm, "software\\Corvane", "v", reg::kRegQword, Qword(32), reg::View::k32), reg::kSuccess);
  EXPECT_EQ(RegistrySql(root, "SELECT path, name FROM reg_values"), "SOFTWARE\\WOW6432Node\\Corvane|v\n");

  uint32_t type = 0;
  std::string data;
  // The 64-bit view sees the value only under its redirected path.
  EXPECT_EQ(reg::QueryValue(hklm, "SOFTWARE\\Corvane", "v", &type, &data), reg::kFileNotFound);
  EXPECT_EQ(reg::QueryValue(hklm, "SOFTWARE\\WOW6432Node\\Corvane", "v", &type, &data), reg::kSuccess);
  EXPECT_EQ(reg::QueryValue(hklm, "SOFTWARE\\WOW6432Node\\Corvane", "v", &type, &data, reg::View::k32),
            reg::kSuccess);  // already redirected
  // Enumerating SOFTWARE in the 32-bit view lists the children of WOW6432Node.
  EXPECT_EQ(SubKeys(hklm, "SOFTWARE", reg::View::k32), std::vector<std::string>{"Corvane"});

  // Only HKLM\SOFTWARE is redirected.
  ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, "SOFTWARE\\U", reg::View::k32), reg::kSuccess);
  ASSERT_EQ(reg::CreateKey(hklm, "SYSTEM\\S", reg::View::k32), reg::kSuccess);
  EXPECT_EQ(RegistrySql(root, "SELECT hive, path FROM reg_keys WHERE path LIKE '%U' OR path LIKE '%S' ORDER BY rowid"),
            "HKCU|SOFTWARE\\U\nHKLM|SYSTEM\\S\n");
}

TEST(PlatformRegistry, FollowsTheSysrootOfEachCall) {
  {
    TestSysroot first;
    // Each call opens the registry of the sysroot current at that moment. The second sysroot
    // starts empty and gets a file of its own.
    ASSERT_EQ(reg::CreateKey(reg::Root::kCurrentUser, "Software\\First"), reg::kSuccess);
  }
  TestSysroot second;
  EXPECT_EQ(reg::OpenKey(reg::Root::kCurrentUser, "Software\\First"), reg::kFileNotFound);
  EXPECT_TRUE(std::filesystem::exists(second.path() / "registry.db"));
}

// Six forked processes and six threads each create their own key and write 40 QWORD values. Every
// write must succeed, leaving 2 × 6 × 40 = 480 values under 12 keys.
TEST(PlatformRegistry, ConcurrentProcessesAndThreadsLoseNothing) {
  TestSysroot root;
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, "SOFTWARE\\Race"), reg::kSuccess);
  constexpr int kWriters = 6;
  constexpr int kValues = 40;
  auto write_all = [](const std::string& who) {
    bool ok = true;
    for (int i = 0; i < kValues; ++i) {
      const std::string key = "SOFTWARE\\Race\\" + who;
      ok = ok && reg::CreateKey(reg::Root::kLocalMachine, key) == reg::kSuccess;
      ok = ok && reg::SetValue(reg::Root::kLocalMachine, key, "v" + std::to_string(i), reg::kRegQword,
                               Qword(static_cast<uint64_t>(i))) == reg::kSuccess;
    }
    return ok;
  };
  std::vector<pid_t> children;
  for (int p = 0; p < kWriters; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The forked child leaves with _exit, so no gtest state or static destructors run in the copy.
    if (pid == 0) ::_exit(write_all("proc" + std::to_string(p)) ? 0 : 1);
    children.push_back(pid);
  }
  std::vector<std::thread> threads;
  std::vector<int> results(kWriters, 0);
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] { results[t] = write_all("thread" + std::to_string(t)) ? 1 : 0; });
  }
  for (auto& th : threads) th.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (int r : results) EXPECT_EQ(r, 1);
  EXPECT_EQ(RegistrySql(root, "SELECT count(*) FROM reg_values"), std::to_string(2 * kWriters * kValues) + "\n");
  EXPECT_EQ(SubKeys(reg::Root::kLocalMachine, "SOFTWARE\\Race").size(), static_cast<size_t>(2 * kWriters));
}

// A file that is no registry database, or a damaged one, fails at once with
// its reason naming the file: only a lock held elsewhere is waited on. The
// file is left as it was, and the failure is the machine's fault.
TEST(PlatformRegistry, DamagedFileFailsAtOnceAndIsLeftInPlace) {
  // A fixed seed gives the same noise on every run.
  std::mt19937 random(36);
  auto noise = [&](size_t n) {
    std::string bytes(n, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    return bytes;
  };
  struct Case {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"random bytes", noise(8192), "file is not a database"},
      {"a text file", std::string(4096, 'x'), "file is not a database"},
      {"a database header over random pages", std::string("SQLite format 3\0", 16) + noise(8192 - 16),
       "cannot be used: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSysroot root;
    // Clears any fault left by earlier tests, so the checks below see only this case's fault.
    platform::ClearMachineFault();
    const std::filesystem::path file = root.path() / "registry.db";
    root.WriteFile("registry.db", c.bytes);
    std::string reason;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(reg::Check(&reason), reg::kRegistryIoFailed);
    EXPECT_EQ(reg::OpenKey(reg::Root::kLocalMachine, "SOFTWARE"), reg::kRegistryIoFailed);
    // The timing shows these errors are not taken for a busy lock and waited on.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
    EXPECT_NE(reason.find("the registry " + file.string()), std::string::npos) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
    // The same reason is recorded as the machine fault.
    EXPECT_EQ(platform::MachineFault().value_or(""), reason);
    // The file still holds the planted bytes, so nothing replaced or repaired it.
    EXPECT_EQ(FileBytes(file), c.bytes);
  }
  platform::ClearMachineFault();
}

// On a full disk a write fails at once and says so; what is stored stays
// readable, and writes work again once there is room.
TEST(PlatformRegistry, FullDiskFailsAWriteAtOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounts a tmpfs";
  TestSysroot root;
  // A 1 MiB tmpfs over the sysroot makes the disk small enough to fill.
  testing_support::TmpfsMount disk(root.path(), 1 << 20);
  ASSERT_TRUE(disk.ok()) << disk.error();
  platform::ClearMachineFault();
  const std::string key = "SOFTWARE\\Corvane";
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, key), reg::kSuccess);
  ASSERT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, "small", reg::kRegQword, Qword(7)), reg::kSuccess);
  // A filler file takes the remaining room, so the 512 KiB write below cannot fit.
  testing_support::FillFileSystem(root.path() / "filler");

  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, "big", reg::kRegBinary, std::string(512 * 1024, 'b')),
            reg::kRegistryIoFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
  const std::string fault = platform::MachineFault().value_or("");
  EXPECT_NE(fault.find((root.path() / "registry.db").string()), std::string::npos) << fault;
  EXPECT_NE(fault.find("database or disk is full"), std::string::npos) << fault;

  std::string data;
  // The earlier value stays readable, and nullptr skips returning the type.
  EXPECT_EQ(reg::QueryValue(reg::Root::kLocalMachine, key, "small", nullptr, &data), reg::kSuccess);
  EXPECT_EQ(data, Qword(7));
  std::filesystem::remove(root.path() / "filler");
  // Once the filler is removed, the same write succeeds.
  EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, "big", reg::kRegBinary, std::string(512 * 1024, 'b')),
            reg::kSuccess);
  platform::ClearMachineFault();
}

// A lock that another process holds is waited on within the bound: one let
// go meanwhile is had; one held on fails as busy, which is no fault of the
// machine; and once a close request came, the wait is cut short.
TEST(PlatformRegistry, LockHeldElsewhereIsWaitedOnWithinTheBound) {
  TestSysroot root;
  platform::ClearMachineFault();
  const std::string key = "SOFTWARE\\Corvane";
  ASSERT_EQ(reg::CreateKey(reg::Root::kLocalMachine, key), reg::kSuccess);
  const std::filesystem::path file = root.path() / "registry.db";
  {
    // This holder lets go after 1 s, within the 5 s bound, so the write waits and then succeeds.
    RegistryLockHolder holder(file, std::chrono::milliseconds(1000));
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, "after", reg::kRegQword, Qword(1)), reg::kSuccess);
  }
  // This holder keeps the lock until it is destroyed at the end of the test.
  RegistryLockHolder holder(file, std::chrono::milliseconds(0));
  ASSERT_TRUE(holder.held());
  // The write gives up after the bound, and a busy lock is not recorded as a machine fault.
  EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, "held", reg::kRegQword, Qword(2)), reg::kRegistryIoFailed);
  EXPECT_FALSE(platform::MachineFault()) << *platform::MachineFault();

  // The close request's handlers stay for the rest of this test's process.
  platform::InstallCloseRequestHandler();
  ::raise(SIGTERM);
  ASSERT_TRUE(platform::CloseRequested());
  const auto start = std::chrono::steady_clock::now();
  // With a close request pending, both writes fail at once instead of waiting out the lock.
  EXPECT_EQ(reg::SetValue(reg::Root::kLocalMachine, key, "v", reg::kRegQword, Qword(3)), reg::kRegistryIoFailed);
  EXPECT_EQ(reg::DeleteValue(reg::Root::kLocalMachine, key, "after"), reg::kRegistryIoFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kAtOnce);
}

TEST(PlatformRegistry, StringBytes) {
  struct Case {
    const char* utf8;
    std::string bytes;
  } cases[] = {
      {"", std::string("\0\0", 2)},
      {"A", std::string("A\0\0\0", 4)},
      {"\xE4\xB8\xAD", std::string("\x2D\x4E\0\0", 4)},                      // U+4E2D
      {"\xF0\x9F\x98\x80", std::string("\x3D\xD8\x00\xDE\0\0", 6)},         // U+1F600, a surrogate pair
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reg::EncodeString(c.utf8), c.bytes) << c.utf8;
    EXPECT_EQ(reg::DecodeString(c.bytes), c.utf8) << c.utf8;
  }
  // Decoding stops at the first zero unit, so text after it is dropped.
  EXPECT_EQ(reg::DecodeString(std::string("a\0b\0\0\0c\0", 8)), "ab");
  // A trailing odd byte makes no full unit and is ignored.
  EXPECT_EQ(reg::DecodeString(std::string("a\0b", 3)), "a");
}
