#include "platform/child_launch.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {
namespace {

std::vector<std::string> ChildEnvironment(const LaunchSpec& spec) {
  auto overridden = [&spec](std::string_view entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos) return false;
    const std::string_view name = entry.substr(0, eq + 1);  // "NAME="
    return std::any_of(spec.set_environment.begin(), spec.set_environment.end(),
                       [name](const std::string& set) { return set.compare(0, name.size(), name) == 0; });
  };
  std::vector<std::string> env;
  if (spec.environment) {
    for (const auto& e : *spec.environment) {
      if (!overridden(e)) env.push_back(e);
    }
  } else {
    for (char** e = environ; e && *e; ++e) {
      if (!overridden(*e)) env.emplace_back(*e);
    }
  }
  env.insert(env.end(), spec.set_environment.begin(), spec.set_environment.end());
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& items) {
  std::vector<char*> out;
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs, made before it starts: after a fork it may
// only make async-signal-safe calls.
struct Plan {
  std::vector<std::string> argv_text, env_text;
  std::vector<char*> argv, env;
  // Per standard stream: the descriptor to duplicate onto it (-1: none),
  // else the file to open there.
  int source[3] = {-1, -1, -1};
  const char* open_path[3] = {nullptr, nullptr, nullptr};
  int open_flags[3] = {0, 0, 0};
  // Our copies of the passed descriptors, numbered above their targets, so
  // that no copy is itself a target (a dup2 onto itself keeps close-on-exec).
  std::vector<UniqueFd> passed;
  int first_free = 3;  // the first descriptor number the child does not keep
  // The child's pipe ends, closed in the parent once it runs.
  std::vector<UniqueFd> child_ends;
};

// Sets up the streams and pipes of `plan`; the parent's pipe ends go to
// `child`. 0 or an errno.
int PrepareStreams(const LaunchSpec& spec, Plan* plan, LaunchedChild* child) {
  const ChildStream* streams[3] = {&spec.in, &spec.out, &spec.err};
  UniqueFd* ours[3] = {&child->in, &child->out, &child->err};
  for (int target = 0; target < 3; ++target) {
    const ChildStream& s = *streams[target];
    switch (s.kind) {
      case ChildStream::Kind::kInherit:
        break;
      case ChildStream::Kind::kNull:
        plan->open_path[target] = "/dev/null";
        plan->open_flags[target] = target == 0 ? O_RDONLY : O_WRONLY;
        break;
      case ChildStream::Kind::kFile:
        plan->open_path[target] = s.path.c_str();
        plan->open_flags[target] = s.flags;
        break;
      case ChildStream::Kind::kFd:
        plan->source[target] = s.fd;
        break;
      case ChildStream::Kind::kStdout:
        plan->source[target] = 1;
        break;
      case ChildStream::Kind::kPipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
        const int theirs = target == 0 ? 0 : 1;
        ours[target]->Reset(fds[1 - theirs]);
        plan->child_ends.emplace_back(fds[theirs]);
        plan->source[target] = fds[theirs];
        break;
      }
    }
  }
  const int count = static_cast<int>(spec.passed_fds.size());
  plan->first_free = 3 + count;
  for (int fd : spec.passed_fds) {
    plan->passed.emplace_back(::fcntl(fd, F_DUPFD_CLOEXEC, plan->first_free));
    if (!plan->passed.back().valid()) return errno;
  }
  return 0;
}

int Spawn(const LaunchSpec& spec, Plan& plan, pid_t* pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!spec.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.directory.c_str());
  for (int target = 0; target < 3; ++target) {
    if (plan.open_path[target]) {
      posix_spawn_file_actions_addopen(&actions, target, plan.open_path[target], plan.open_flags[target], 0644);
    } else if (plan.source[target] >= 0) {
      posix_spawn_file_actions_adddup2(&actions, plan.source[target], target);
    }
  }
  for (size_t i = 0; i < plan.passed.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, plan.passed[i].get(), 3 + static_cast<int>(i));
  }
  // A descriptor a library left open without close-on-exec (libcurl's
  // socket pairs) is not the child's.
  posix_spawn_file_actions_addclosefrom_np(&actions, plan.first_free);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGMASK;
  if (spec.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  int rc = spec.search_path
               ? ::posix_spawnp(pid, spec.program.c_str(), &actions, &attr, plan.argv.data(), plan.env.data())
               : ::posix_spawn(pid, spec.program.c_str(), &actions, &attr, plan.argv.data(), plan.env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

// Child side of a start as another user: the same steps as Spawn, then the
// user's ids and folder. Only async-signal-safe calls.
[[noreturn]] void ExecAsUser(const LaunchSpec& spec, const Plan& plan, int report_fd) {
  const ChildUser& user = *spec.user;
  int err = 0;
  if (spec.own_process_group && ::setpgid(0, 0) != 0) err = errno;
  for (int target = 0; target < 3 && err == 0; ++target) {
    if (plan.open_path[target]) {
      int fd = ::open(plan.open_path[target], plan.open_flags[target] | O_CLOEXEC, 0644);
      if (fd < 0 || ::dup2(fd, target) < 0) err = errno;
      if (fd >= 0) ::close(fd);
    } else if (plan.source[target] == target) {
      // Already in place: only close-on-exec goes.
      if (::fcntl(target, F_SETFD, 0) != 0) err = errno;
    } else if (plan.source[target] >= 0 && ::dup2(plan.source[target], target) < 0) {
      err = errno;
    }
  }
  for (size_t i = 0; i < plan.passed.size() && err == 0; ++i) {
    if (::dup2(plan.passed[i].get(), 3 + static_cast<int>(i)) < 0) err = errno;
  }
  sigset_t none;
  sigemptyset(&none);
  const char* dir = spec.directory.c_str();
  if (err != 0) {
  } else if (::setgroups(user.groups.size(), user.groups.data()) != 0 || ::setgid(user.gid) != 0 ||
             ::setuid(user.uid) != 0) {
    err = errno ? errno : EPERM;
  } else if (*dir && ::chdir(dir) != 0) {
    err = errno;
  } else if (!*dir && ::chdir(user.home.c_str()) != 0 && ::chdir("/") != 0) {
    err = errno;
  } else {
    // The report pipe is close-on-exec already, like everything of ours.
    ::close_range(static_cast<unsigned>(plan.first_free), ~0U, CLOSE_RANGE_CLOEXEC);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (spec.search_path) {
      ::execvpe(spec.program.c_str(), plan.argv.data(), plan.env.data());
    } else {
      ::execve(spec.program.c_str(), plan.argv.data(), plan.env.data());
    }
    err = errno;
  }
  ssize_t ignored = ::write(report_fd, &err, sizeof(err));
  (void)ignored;
  ::_exit(127);
}

int ForkAsUser(const LaunchSpec& spec, const Plan& plan, pid_t* pid) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  // Above every descriptor the child keeps, so no dup2 of the child lands on it.
  UniqueFd read_end(report[0]);
  UniqueFd write_end(::fcntl(report[1], F_DUPFD_CLOEXEC, plan.first_free));
  ::close(report[1]);
  if (!write_end.valid()) return errno;
  pid_t forked = ::fork();
  if (forked < 0) return errno;
  if (forked == 0) ExecAsUser(spec, plan, write_end.get());
  write_end.Reset();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(read_end.get(), &err, sizeof(err));
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof(err))) {
    WaitChild(forked);
    return err;
  }
  *pid = forked;
  return 0;
}

}  // namespace

int OpenPidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int LaunchChild(const LaunchSpec& spec, LaunchedChild* child) {
  LaunchedChild launched;
  Plan plan;
  if (int rc = PrepareStreams(spec, &plan, &launched); rc != 0) return rc;
  plan.argv_text = spec.argv;
  if (plan.argv_text.empty()) plan.argv_text.push_back(spec.program);
  plan.env_text = ChildEnvironment(spec);
  plan.argv = CStrings(plan.argv_text);
  plan.env = CStrings(plan.env_text);
  pid_t pid = -1;
  int rc = spec.user ? ForkAsUser(spec, plan, &pid) : Spawn(spec, plan, &pid);
  if (rc != 0) return rc;
  launched.pid = pid;
  *child = std::move(launched);
  return 0;
}

std::optional<int> WaitChild(pid_t pid, std::optional<std::chrono::milliseconds> limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  UniqueFd pidfd;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, limit ? WNOHANG : 0);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;
    if (r < 0) continue;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // The pidfd turns readable when the child ends; without one, short naps.
    if (!pidfd.valid()) pidfd.Reset(OpenPidfd(pid));
    if (pidfd.valid()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
  }
}

int KillChild(pid_t pid) {
  ::kill(pid, SIGKILL);
  return *WaitChild(pid);
}

}  // namespace platform
