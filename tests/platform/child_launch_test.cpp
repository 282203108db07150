/*
 * Tests platform::LaunchChild, WaitChild and KillChild by starting real programs and checking exit
 * codes, captured output, and files the child wrote. Each entry in a table of cases builds a
 * LaunchSpec against a fresh Scratch folder. The table runs once as the current user and, when the
 * test runs as root, again as nobody, so both start paths must give the same results. Launch
 * writes any input to the stdin pipe and closes it, drains the stdout pipe, then waits up to 60
 * seconds and kills a child that hangs. Separate tests cover the ids, groups and home a child gets
 * as another user, and the time-limited wait and kill.
 */
#include "platform/child_launch.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/unique_fd.h"
#include "support/test_sysroot.h"
#include "support/test_user.h"

namespace {

using platform::ChildStream;
using platform::LaunchSpec;
using testing_support::BuildDir;

// A folder every user can enter, with a copy of argv_echo and an "out"
// folder every user can write.
struct Scratch {
  // Declared first because members are initialised in declaration order, and dir, out and echo all
  // derive from its path.
  testing_support::TestSysroot sysroot;
  std::filesystem::path dir = sysroot.path();
  std::filesystem::path out = dir / "out";
  std::filesystem::path echo = dir / "argv_echo";
  // Descriptors opened by a case's spec function are held here so they are still open when Launch
  // starts the child.
  std::vector<platform::UniqueFd> fds;  // open while the child starts

  Scratch() {
    ::chmod(dir.c_str(), 0755);
    std::filesystem::create_directory(out);
    ::chmod(out.c_str(), 0777);
    std::filesystem::copy_file(BuildDir() / "tests/tools/proc_probe/argv_echo", echo);
    ::chmod(echo.c_str(), 0755);
  }
};

// Returns the whole file as bytes; a missing file yields an empty string, which the non-throwing
// json parses below turn into a discarded value.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  // The value LaunchChild returns; when it is nonzero, pid, status and out keep their defaults.
  int launch_error = 0;
  pid_t pid = -1;
  int status = -1;
  std::string out;
};

// Starts the child, feeds `input` to a stdin pipe, reads a stdout pipe to
// its end and waits for the child.
Outcome Launch(const LaunchSpec& spec, const std::string& input = "") {
  Outcome run;
  platform::LaunchedChild child;
  run.launch_error = platform::LaunchChild(spec, &child);
  if (run.launch_error != 0) return run;
  run.pid = child.pid;
  if (child.in.valid()) {
    EXPECT_EQ(::write(child.in.get(), input.data(), input.size()), static_cast<ssize_t>(input.size()));
    // Closing the write end gives the child end-of-file, so a reader such as cat finishes and the
    // read loop below can end.
    child.in.Reset();
  }
  if (child.out.valid()) {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child.out.get(), buf, sizeof buf)) > 0) run.out.append(buf, static_cast<size_t>(n));
  }
  // An empty result means the 60 seconds ran out; KillChild then supplies the status instead.
  std::optional<int> status = platform::WaitChild(child.pid, std::chrono::seconds(60));
  if (!status) {
    ADD_FAILURE() << "the child did not end";
    status = platform::KillChild(child.pid);
  }
  run.status = *status;
  return run;
}

// Runs the script through /bin/sh -c with argv[0] "sh" and stdout on a pipe.
LaunchSpec Shell(const std::string& script) {
  LaunchSpec spec;
  spec.program = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.out = ChildStream::Pipe();
  return spec;
}

struct Case {
  const char* name;
  std::function<LaunchSpec(Scratch&)> spec;
  int launch_error = 0;  // errno of the start, 0 when it starts
  int exit_code = 0;
  // The default check does nothing, so cases that test only the start error or exit code can leave
  // it out.
  std::function<void(const Outcome&, const Scratch&)> check = [](const Outcome&, const Scratch&) {};
  std::string input = "";
};

// Positional fields are name, spec, launch_error, exit_code, check, input; for example {"exit
// code", ..., 0, 7} expects a successful start and exit code 7.
const Case kCases[] = {
    {"exit code", [](Scratch&) { return Shell("exit 7"); }, 0, 7},
    {"missing program",
     [](Scratch& s) {
       LaunchSpec spec;
       spec.program = (s.dir / "absent").string();
       return spec;
     },
     ENOENT},
    {"missing on PATH",
     [](Scratch&) {
       LaunchSpec spec;
       spec.program = "velmars-no-such-program";
       spec.search_path = true;
       return spec;
     },
     ENOENT},
    {"not executable",
     [](Scratch& s) {
       LaunchSpec spec;
       spec.program = (s.dir / "plain.txt").string();
       // Written with the default mode and no execute bit, so the start fails with EACCES.
       std::ofstream(spec.program) << "text\n";
       return spec;
     },
     EACCES},
    {"stdout and stderr on one pipe",
     [](Scratch&) {
       LaunchSpec spec = Shell("printf out; printf err >&2; printf more");
       // Both streams share one pipe and sh writes them in sequence, so the pieces arrive as
       // "outerrmore".
       spec.err = ChildStream::Stdout();
       return spec;
     },
     0, 0, [](const Outcome& r, const Scratch&) { EXPECT_EQ(r.out, "outerrmore"); }},
    {"stdin from a pipe",
     [](Scratch&) {
       LaunchSpec spec = Shell("cat; echo end");
       spec.in = ChildStream::Pipe();
       return spec;
     },
     0, 0, [](const Outcome& r, const Scratch&) { EXPECT_EQ(r.out, "line one\nend\n"); }, "line one\n"},
    {"stdin from /dev/null",
     [](Scratch&) {
       // readlink shows where fd 0 points; cat reads end-of-file at once, so only "end" follows.
       LaunchSpec spec = Shell("readlink /proc/self/fd/0; cat; echo end");
       spec.in = ChildStream::Null();
       return spec;
     },
     0, 0, [](const Outcome& r, const Scratch&) { EXPECT_EQ(r.out, "/dev/null\nend\n"); }},
    {"stdout to a file, stderr to /dev/null",
     [](Scratch& s) {
       LaunchSpec spec = Shell("echo to-file; echo lost >&2");
       spec.out = ChildStream::File((s.out / "written.txt").string(), O_WRONLY | O_CREAT | O_TRUNC);
       spec.err = ChildStream::Null();
       return spec;
     },
     0, 0, [](const Outcome&, const Scratch& s) { EXPECT_EQ(ReadFile(s.out / "written.txt"), "to-file\n"); }},
    {"environment replaced",
     [](Scratch&) {
       LaunchSpec spec;
       spec.program = "/usr/bin/env";
       spec.out = ChildStream::Pipe();
       spec.environment = std::vector<std::string>{"A=1", "KEEP=yes", "AB=2"};
       // The expected output shows that A=1 is dropped while AB=2 stays, because only the exact
       // name matches. The new pairs then follow the kept entries in order.
       spec.set_environment = {"A=3", "NEW=4"};
       return spec;
     },
     0, 0, [](const Outcome& r, const Scratch&) { EXPECT_EQ(r.out, "KEEP=yes\nAB=2\nA=3\nNEW=4\n"); }},
    {"environment extended",
     [](Scratch&) {
       ::setenv("VELMARS_LAUNCH_PROBE", "old", 1);
       // grep -c printing 1 shows the variable is replaced rather than duplicated, and the echoed
       // PATH shows the parent's environment is kept.
       LaunchSpec spec = Shell("env | grep -c '^VELMARS_LAUNCH_PROBE='; echo \"$VELMARS_LAUNCH_PROBE $PATH\"");
       spec.set_environment = {"VELMARS_LAUNCH_PROBE=new"};
       return spec;
     },
     0, 0,
     [](const Outcome& r, const Scratch&) {
       ::unsetenv("VELMARS_LAUNCH_PROBE");
       // PATH here is the value that RunCases set for the run.
       EXPECT_EQ(r.out, "1\nnew " + std::string(std::getenv("PATH")) + "\n");
     }},
    {"working folder",
     [](Scratch& s) {
       LaunchSpec spec;
       spec.program = "/bin/pwd";
       // -P prints the physical path, which is compared with the canonical form in case the
       // sysroot path contains symlinks.
       spec.argv = {"pwd", "-P"};
       spec.out = ChildStream::Pipe();
       spec.directory = s.dir.string();
       return spec;
     },
     0, 0,
     [](const Outcome& r, const Scratch& s) { EXPECT_EQ(r.out, std::filesystem::canonical(s.dir).string() + "\n"); }},
    {"missing working folder",
     [](Scratch& s) {
       LaunchSpec spec = Shell("true");
       // A missing working folder must fail the start itself with ENOENT, not produce an exit
       // code.
       spec.directory = (s.dir / "absent").string();
       return spec;
     },
     ENOENT},
    {"only the passed descriptors, as 3 and 4",
     [](Scratch& s) {
       // Left open without close-on-exec on purpose: it must not reach the child.
       s.fds.emplace_back(::open((s.dir / "leaked").c_str(), O_RDONLY | O_CREAT, 0644));
       // first and second are close-on-exec, so their presence in the child comes only from
       // passed_fds.
       const int first = s.fds.emplace_back(::open((s.out / "first").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).get();
       const int second = s.fds.emplace_back(::open((s.out / "second").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)).get();
       LaunchSpec spec;
       spec.program = s.echo.string();
       spec.set_environment = {"ARGV_ECHO_OUT=" + (s.out / "echo.json").string()};
       // The expected open_fds list is [second, first], so the passed descriptors keep this order
       // as 3 and 4.
       spec.passed_fds = {second, first};
       return spec;
     },
     0, 0,
     [](const Outcome&, const Scratch& s) {
       auto doc = nlohmann::json::parse(ReadFile(s.out / "echo.json"), nullptr, false);
       EXPECT_EQ(doc["open_fds"], nlohmann::json::array({(s.out / "second").string(), (s.out / "first").string()}));
     }},
    {"own process group",
     [](Scratch&) {
       LaunchSpec spec = Shell("exec cat /proc/self/stat");
       spec.own_process_group = true;
       return spec;
     },
     0, 0,
     [](const Outcome& r, const Scratch&) {
       // The command name in parentheses may contain spaces, so parsing starts two characters past
       // the last ')'. The fields that follow are state, parent pid and group.
       std::istringstream fields(r.out.substr(r.out.rfind(')') + 2));
       std::string state;
       pid_t parent = 0, group = 0;
       fields >> state >> parent >> group;
       // Because of exec, cat is the launched pid itself, so a group equal to that pid means the
       // child leads a new group.
       EXPECT_EQ(group, r.pid);
       EXPECT_NE(group, ::getpgrp());
     }},
    {"no blocked signal of ours",
     [](Scratch&) {
       sigset_t blocked;
       sigemptyset(&blocked);
       sigaddset(&blocked, SIGUSR1);
       sigaddset(&blocked, SIGTERM);
       ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);  // undone by the check
       LaunchSpec spec;  // not through sh, which clears its mask itself
       spec.program = "/bin/grep";
       spec.argv = {"grep", "SigBlk", "/proc/self/status"};
       spec.out = ChildStream::Pipe();
       return spec;
     },
     0, 0,
     [](const Outcome& r, const Scratch&) {
       sigset_t blocked;
       sigemptyset(&blocked);
       sigaddset(&blocked, SIGUSR1);
       sigaddset(&blocked, SIGTERM);
       ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
       // An all-zero SigBlk means the child did not inherit the SIGUSR1 and SIGTERM block set in
       // the spec function.
       EXPECT_EQ(r.out, "SigBlk:\t0000000000000000\n");
     }},
};

void RunCases(const std::optional<platform::ChildUser>& user) {
  // Folders every user may search: one closed to the user (root's home)
  // would make a missing program EACCES for that user alone.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", "/usr/local/bin:/usr/bin:/bin", 1);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A fresh Scratch per case keeps files and descriptors from one case out of the next.
    Scratch scratch;
    LaunchSpec spec = c.spec(scratch);
    spec.user = user;
    Outcome run = Launch(spec, c.input);
    EXPECT_EQ(run.launch_error, c.launch_error);
    // When the start failed, there is no status or output to check.
    if (run.launch_error != 0) continue;
    EXPECT_TRUE(WIFEXITED(run.status));
    EXPECT_EQ(WEXITSTATUS(run.status), c.exit_code);
    c.check(run, scratch);
  }
  ::setenv("PATH", path.c_str(), 1);
}

TEST(ChildLaunchTest, CasesAsOurselves) { RunCases(std::nullopt); }

// The start as another user forks and sets everything up itself: it must
// behave as the plain start does.
TEST(ChildLaunchTest, CasesAsAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // Runs as nobody, with its primary group as the only group and "/" as home.
  RunCases(platform::ChildUser{nobody->pw_uid, nobody->pw_gid, {nobody->pw_gid}, "/"});
}

// The child gets the user's ids and groups and, without a folder of its
// own, the user's home ("/" when that cannot be entered); what the user may
// not run fails to start rather than exiting with a code.
TEST(ChildLaunchTest, AnotherUserGetsItsIdsGroupsAndHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  testing_support::TestUser test_user;
  ASSERT_TRUE(test_user.ok());
  Scratch scratch;
  // The group list includes an extra group, so the check covers supplementary groups, not just the
  // primary one.
  platform::ChildUser user{test_user.uid(), test_user.gid(), {test_user.gid(), test_user.extra_gid()},
                           test_user.home().string()};
  LaunchSpec spec;
  spec.program = scratch.echo.string();
  spec.set_environment = {"ARGV_ECHO_OUT=" + (scratch.out / "echo.json").string()};
  spec.user = user;
  Outcome run = Launch(spec);
  ASSERT_EQ(run.launch_error, 0);
  auto doc = nlohmann::json::parse(ReadFile(scratch.out / "echo.json"), nullptr, false);
  EXPECT_EQ(doc["uid"], test_user.uid());
  EXPECT_EQ(doc["gid"], test_user.gid());
  std::vector<gid_t> groups = doc["groups"];
  // Both lists are sorted because the order the child reports its groups in is not relied on.
  std::sort(groups.begin(), groups.end());
  std::vector<gid_t> expected = user.groups;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(groups, expected);
  EXPECT_EQ(doc["cwd"], test_user.home().string());

  // This home does not exist, so the expected working folder falls back to "/". The earlier
  // echo.json held the real home, so a stale file would not pass this check.
  spec.user->home = (scratch.dir / "no-home").string();
  Outcome homeless = Launch(spec);
  ASSERT_EQ(homeless.launch_error, 0);
  EXPECT_EQ(nlohmann::json::parse(ReadFile(scratch.out / "echo.json"), nullptr, false)["cwd"], "/");

  // Root's own program: runs for us, refused to the user at the start.
  const auto own = scratch.dir / "roots_only";
  std::filesystem::copy_file(scratch.echo, own);
  ::chmod(own.c_str(), 0700);
  LaunchSpec roots = spec;
  roots.program = own.string();
  roots.user.reset();
  EXPECT_EQ(Launch(roots).launch_error, 0);
  roots.user = user;
  EXPECT_EQ(Launch(roots).launch_error, EACCES);
}

TEST(ChildLaunchTest, WaitsWithinALimitAndKills) {
  LaunchSpec spec;
  spec.program = "/bin/sleep";
  spec.argv = {"sleep", "60"};
  platform::LaunchedChild child;
  ASSERT_EQ(platform::LaunchChild(spec, &child), 0);
  // A zero limit returns at once without the child's status while sleep is still running.
  EXPECT_FALSE(platform::WaitChild(child.pid, std::chrono::milliseconds(0)));
  EXPECT_FALSE(platform::WaitChild(child.pid, std::chrono::milliseconds(200)));
  const int status = platform::KillChild(child.pid);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // After KillChild has reaped the pid, WaitChild reports -1 because the process is no longer a
  // child.
  EXPECT_EQ(platform::WaitChild(child.pid, std::chrono::milliseconds(0)), -1);  // reaped: not ours any more
}

}  // namespace
