/*
 * Checks that the file-opening helpers accept only regular files and real folders. FIFOs, links
 * with any target, folders, sockets and devices are refused with a Found kind and a message naming
 * what was there, for reading and also for writing with create and append. A parameterized suite
 * builds each odd entry with its make function in a fresh TestSysroot and passes it through
 * OpenFile, ReadRegularFile and PrepareDatabaseFile. Other tests cover regular and missing files,
 * the private database file, and folder paths opened level by level.
 */
#include "platform/safe_open.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "support/test_sysroot.h"

namespace fs = std::filesystem;

namespace {

using platform::Found;
using platform::OpenHow;

// Something at `path` that is not a regular file.
struct OddFileCase {
  std::string name;
  // Builds the entry at path; the link cases point it at outside or at something below it.
  std::function<void(const fs::path& path, const fs::path& outside)> make;
  Found found;
  std::string message;
};

// Lets gtest print a case by its name instead of its bytes.
void PrintTo(const OddFileCase& c, std::ostream* os) { *os << c.name; }

void BindSocketAt(const fs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the buffer holds, so the zeroed address keeps a terminating
  // NUL.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  ::close(fd);
}

class SafeOpenOddFileTest : public ::testing::TestWithParam<OddFileCase> {};

// Each is refused for reading and for writing, and told for what it is; a
// FIFO without a writer or reader never holds the open.
TEST_P(SafeOpenOddFileTest, IsRefusedAndToldForWhatItIs) {
  const OddFileCase& c = GetParam();
  testing_support::TestSysroot root;
  const fs::path path = root.path() / "file";
  const fs::path outside = root.path() / "outside";
  // The link cases point at this file. Its content is checked at the end to show that no open, not
  // even the creating write, went through a link.
  std::ofstream(outside) << "precious";
  c.make(path, outside);

  OpenHow write;
  write.access = OpenHow::Access::kWrite;
  write.create = true;
  write.append = true;
  // A default OpenHow opens for reading.
  for (const OpenHow& how : {OpenHow{}, write}) {
    platform::OpenedFile opened = platform::OpenFile(path, how);
    EXPECT_FALSE(opened.ok());
    EXPECT_EQ(opened.found, c.found);
    EXPECT_EQ(opened.code().message(), c.message);
  }
  std::error_code why;
  EXPECT_FALSE(platform::ReadRegularFile(path, 100, &why));
  EXPECT_EQ(why.message(), c.message);
  EXPECT_EQ(platform::PrepareDatabaseFile(path).message(), c.message);
  EXPECT_EQ(testing_support::ReadFileText(outside), "precious");
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SafeOpenOddFileTest,
    ::testing::Values(
        OddFileCase{"Fifo", [](const fs::path& p, const fs::path&) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
                    Found::kFifo, "a FIFO, not a regular file"},
        OddFileCase{"LinkToAFile", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o, p); },
                    Found::kLink, "a link, which is not followed"},
        OddFileCase{"LinkToNowhere", [](const fs::path& p, const fs::path& o) { fs::create_symlink(o / "x", p); },
                    Found::kLink, "a link, which is not followed"},
        OddFileCase{"LinkToADevice", [](const fs::path& p, const fs::path&) { fs::create_symlink("/dev/zero", p); },
                    Found::kLink, "a link, which is not followed"},
        OddFileCase{"Folder", [](const fs::path& p, const fs::path&) { fs::create_directory(p); }, Found::kDirectory,
                    "a folder, not a regular file"},
        OddFileCase{"Socket", [](const fs::path& p, const fs::path&) { BindSocketAt(p); }, Found::kSocket,
                    "a socket, not a regular file"}),
    [](const ::testing::TestParamInfo<OddFileCase>& info) { return info.param.name; });

TEST(SafeOpen, DeviceIsRefused) {
  platform::OpenedFile opened = platform::OpenFile("/dev/zero", {});
  EXPECT_FALSE(opened.ok());
  EXPECT_EQ(opened.found, Found::kDevice);
  EXPECT_EQ(opened.code().message(), "a device, not a regular file");
}

TEST(SafeOpen, RegularFileIsOpenedBlockingAndMissingOneIsToldAsSuch) {
  testing_support::TestSysroot root;
  const fs::path path = root.path() / "file";
  std::error_code why;
  // A missing file is reported as no_such_file_or_directory and as Found::kMissing, not as an odd
  // kind of file.
  EXPECT_FALSE(platform::ReadRegularFile(path, 100, &why));
  EXPECT_EQ(why, std::errc::no_such_file_or_directory);
  EXPECT_EQ(platform::OpenFile(path, {}).found, Found::kMissing);

  std::ofstream(path) << "0123456789";
  platform::OpenedFile opened = platform::OpenFile(path, {});
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.found, Found::kRegular);
  EXPECT_FALSE(opened.code());
  // The descriptor handed back is blocking and close-on-exec.
  EXPECT_EQ(::fcntl(opened.fd.get(), F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(::fcntl(opened.fd.get(), F_GETFD) & FD_CLOEXEC, 0);
  // One byte past the limit tells the caller the file is longer.
  EXPECT_EQ(platform::ReadRegularFile(path, 4, &why), "01234");
  // A file within the limit comes back whole.
  EXPECT_EQ(platform::ReadRegularFile(path, 100, &why), "0123456789");
}

TEST(SafeOpen, DatabaseFileIsMadePrivateAndAnExistingOneKept) {
  testing_support::TestSysroot root;
  const fs::path path = root.path() / "table.db";
  // PrepareDatabaseFile returns an error_code, so false means success. It creates the file with
  // mode 0600.
  EXPECT_FALSE(platform::PrepareDatabaseFile(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ofstream(path) << "rows";
  // A second call on an existing file leaves its content untouched.
  EXPECT_FALSE(platform::PrepareDatabaseFile(path));
  EXPECT_EQ(testing_support::ReadFileText(path), "rows");
}

TEST(SafeOpen, FolderBelowIsMadeLevelByLevelAndALinkedLevelRefused) {
  testing_support::TestSysroot root;
  std::error_code why;
  // With create set to true, each missing level a, b and c is made.
  platform::UniqueFd made = platform::OpenFolderBelow(root.path(), {"a", "b", "c"}, true, &why);
  ASSERT_TRUE(made.valid()) << why.message();
  EXPECT_TRUE(fs::is_directory(root.path() / "a" / "b" / "c"));
  // Without create, a missing level fails with no_such_file_or_directory.
  EXPECT_FALSE(platform::OpenFolderBelow(root.path(), {"a", "x"}, false, &why).valid());
  EXPECT_EQ(why, std::errc::no_such_file_or_directory);

  fs::create_directory(root.path() / "elsewhere");
  // Replaces the deepest level, then a middle one, with a link to elsewhere and checks that the
  // open is refused. Then it puts the real folder back.
  for (const char* linked : {"a/b/c", "a/b"}) {
    fs::rename(root.path() / linked, root.path() / "moved");
    fs::create_directory_symlink(root.path() / "elsewhere", root.path() / linked);
    EXPECT_FALSE(platform::OpenFolderBelow(root.path(), {"a", "b", "c"}, true, &why).valid()) << linked;
    EXPECT_EQ(why.message(), "a link, which is not followed") << linked;
    fs::remove(root.path() / linked);
    fs::rename(root.path() / "moved", root.path() / linked);
  }
  // Nothing was created through either link.
  EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
  // A .. component is refused.
  EXPECT_FALSE(platform::OpenFolderBelow(root.path(), {"a", "..", "a"}, false, &why).valid());
}

}  // namespace
