/*
 * Makes a throw-away Linux user and group with groupadd and useradd and removes them, and the home
 * folder, in the destructor. uid_ is set only as the last step, so ok() is true only when every
 * step succeeded.
 */
#include "support/test_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "support/test_sysroot.h"

namespace testing_support {
namespace {
// Atomic, so two TestUsers made on different threads of one process still get distinct names.
std::atomic<int> g_counter{0};
}  // namespace

TestUser::TestUser() {
  if (::geteuid() != 0) return;
  // Process id plus counter: pid 4321 with counter 0 gives user vmtu4321x0 and group vmtg4321x0.
  const std::string tag = std::to_string(::getpid()) + "x" + std::to_string(g_counter++);
  name_ = "vmtu" + tag;
  extra_group_ = "vmtg" + tag;
  std::string tmpl = (std::filesystem::temp_directory_path() / "velmars-home-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return;
  home_ = buf.data();
  // The extra group must exist before useradd names it with -G.
  if (RunProgram({"groupadd", extra_group_}) != 0) return;
  if (RunProgram({"useradd", "-M", "-U", "-d", home_.string(), "-s", "/usr/sbin/nologin", "-G", extra_group_, name_}) !=
      0) {
    return;
  }
  passwd* pw = ::getpwnam(name_.c_str());
  group* gr = ::getgrnam(extra_group_.c_str());
  if (!pw || !gr) return;
  gid_ = pw->pw_gid;
  extra_gid_ = gr->gr_gid;
  // useradd -M makes no home, and mkdtemp made this one for root, so it is handed to the new user.
  if (::chown(home_.c_str(), pw->pw_uid, pw->pw_gid) != 0) return;
  uid_ = pw->pw_uid;
}

TestUser::~TestUser() {
  // Also runs after a construction that stopped halfway; the results of the removal commands are
  // ignored.
  if (!name_.empty()) RunProgram({"userdel", name_});
  if (!extra_group_.empty()) RunProgram({"groupdel", extra_group_});
  std::error_code ec;
  if (!home_.empty()) std::filesystem::remove_all(home_, ec);
}

}  // namespace testing_support
