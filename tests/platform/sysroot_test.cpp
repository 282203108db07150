/*
 * Checks how the platform layer picks and vets its sysroot folder. The first test steps through
 * HOME and XDG_DATA_HOME in turn. EnvVar puts each variable back as it was when the test ends. Run
 * as root, the test also forks a child that switches to uid 65534 with neither variable set. A
 * parameterized suite, also root-only, gives a TestSysroot folder each owner and mode from
 * SysrootCase. It then expects SysrootPath either to return that folder or to exit with
 * kSysrootRefusedExitCode and a matching message.
 */
#include "platform/sysroot.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "support/test_sysroot.h"

namespace fs = std::filesystem;

namespace {

// Keeps one environment variable's value from construction, so the destructor can restore it, or
// remove it if it was unset then; Set and Unset may be called freely in between.
class EnvVar {
 public:
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  void Set(const std::string& value) { ::setenv(name_, value.c_str(), 1); }
  void Unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(SysrootTest, HomeWithoutHomeVariableComesFromThePasswordDatabase) {
  // XDG_DATA_HOME is cleared too, because the last check shows it takes precedence over HOME.
  EnvVar home("HOME"), xdg("XDG_DATA_HOME");
  xdg.Unset();
  home.Unset();
  const passwd* own = ::getpwuid(::geteuid());
  ASSERT_NE(own, nullptr);
  EXPECT_EQ(platform::DefaultSysrootPath(), fs::path(own->pw_dir) / ".local/share/velmars/sysroot");
  home.Set("/srv/someone");
  EXPECT_EQ(platform::DefaultSysrootPath(), fs::path("/srv/someone/.local/share/velmars/sysroot"));
  xdg.Set("/srv/data");
  EXPECT_EQ(platform::DefaultSysrootPath(), fs::path("/srv/data/velmars/sysroot"));
  // Only root can switch to another uid, so the rest runs only as root.
  if (::geteuid() != 0) return;
  // Another user without HOME: their own home, never the shared /tmp.
  xdg.Unset();
  home.Unset();
  pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 3 marks a failed uid or gid switch and 1 a wrong path; the parent accepts only 0.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const passwd* nobody = ::getpwuid(65534);
    ::_exit(nobody && platform::DefaultSysrootPath() == fs::path(nobody->pw_dir) / ".local/share/velmars/sysroot" ? 0
                                                                                                                 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

struct SysrootCase {
  const char* name;
  uid_t owner;
  mode_t mode;
  const char* refusal;  // nullptr: used
};

// Lets gtest print a case by its name.
void PrintTo(const SysrootCase& c, std::ostream* os) { *os << c.name; }

class SysrootOwnerTest : public ::testing::TestWithParam<SysrootCase> {};

// A machine folder that another user made or may write is never used: the
// program ends with a clear message instead.
TEST_P(SysrootOwnerTest, RefusesAFolderAnotherUserCouldChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a folder of another user";
  const SysrootCase& c = GetParam();
  testing_support::TestSysroot sysroot;
  // The owner is used as both uid and gid of the folder.
  ASSERT_EQ(::chown(sysroot.path().c_str(), c.owner, c.owner), 0);
  ASSERT_EQ(::chmod(sysroot.path().c_str(), c.mode), 0);
  if (c.refusal == nullptr) {
    EXPECT_EQ(platform::SysrootPath(), sysroot.path());
  } else {
    EXPECT_EXIT(platform::SysrootPath(), ::testing::ExitedWithCode(platform::kSysrootRefusedExitCode), c.refusal);
  }
  ::chown(sysroot.path().c_str(), 0, 0);
}

// The last argument names each instance after SysrootCase::name; EXPECT_EXIT matches a refusal
// string as a regular expression against the dying process's stderr.
INSTANTIATE_TEST_SUITE_P(Cases, SysrootOwnerTest,
                         ::testing::Values(SysrootCase{"Own", 0, 0700, nullptr},
                                           SysrootCase{"OwnReadableByAll", 0, 0755, nullptr},
                                           SysrootCase{"AnotherUsers", 65534, 0700, "owned by uid 65534"},
                                           SysrootCase{"WritableByOthers", 0, 0777, "writable by group or others"},
                                           SysrootCase{"WritableByGroup", 0, 0770, "writable by group or others"}),
                         [](const ::testing::TestParamInfo<SysrootCase>& info) { return info.param.name; });

}  // namespace
