// Starting a host program: posix_spawn (fork and exec when the child must
// run as another user), never a shell. The one place that sets up a child's
// environment, working folder, standard streams, descriptors, process group
// and user; and the waits for it to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.h"

namespace platform {

// Where one of the child's standard streams comes from or goes to.
struct ChildStream {
  enum class Kind { kInherit, kNull, kPipe, kFd, kFile, kStdout };
  Kind kind;
  int fd;            // kFd
  std::string path;  // kFile
  int flags;         // kFile: open(2) flags

  // Ours, as it is.
  static ChildStream Inherit() { return ChildStream(); }
  // /dev/null.
  static ChildStream Null() { return ChildStream(Kind::kNull); }
  // A new pipe; the caller gets the other end in LaunchedChild.
  static ChildStream Pipe() { return ChildStream(Kind::kPipe); }
  // A descriptor of ours (the caller keeps it).
  static ChildStream Fd(int fd) { return ChildStream(Kind::kFd, fd); }
  // A file (absolute path) the child opens with `flags`, created 0644.
  static ChildStream File(std::string path, int flags) { return ChildStream(Kind::kFile, -1, std::move(path), flags); }
  // Standard error only: wherever the child's standard output goes.
  static ChildStream Stdout() { return ChildStream(Kind::kStdout); }

  explicit ChildStream(Kind kind = Kind::kInherit, int fd = -1, std::string path = {}, int flags = 0)
      : kind(kind), fd(fd), path(std::move(path)), flags(flags) {}
};

// A user to run the child as: its ids are set before the program starts.
struct ChildUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  // The working folder when the launch names none ("/" when it cannot be
  // entered).
  std::string home;
};

struct LaunchSpec {
  // Host path of the program; with `search_path` a bare name is looked up
  // in PATH.
  std::string program;
  bool search_path = false;
  // Full argv, argv[0] included; empty gives {program}.
  std::vector<std::string> argv;
  // "NAME=value" entries; nullopt: ours.
  std::optional<std::vector<std::string>> environment;
  // Entries set over that base, each replacing one of the same name.
  std::vector<std::string> set_environment;
  // Host working folder; empty keeps ours (or the user's home).
  std::string directory;
  ChildStream in, out, err;
  // Descriptors of ours that the child gets as 3, 4, ... Nothing else of
  // ours beyond the standard streams reaches it, close-on-exec or not.
  std::vector<int> passed_fds;
  // A process group of its own, so that signals to ours leave it alone.
  bool own_process_group = false;
  std::optional<ChildUser> user;
};

struct LaunchedChild {
  pid_t pid = -1;
  // Our ends of the pipes asked for: we write `in` and read `out` and `err`.
  UniqueFd in, out, err;
};

// Starts the child with an empty signal mask. Returns 0 and the child, or
// the errno of the failure: of the program's start itself (ENOENT, EACCES,
// ENOEXEC, ...), of the working folder or a stream, or of becoming the user
// (EPERM when the kernel refuses it). A failed child never runs the program
// and is reaped already.
int LaunchChild(const LaunchSpec& spec, LaunchedChild* child);

// Waits for our child to end, at most `limit` (nullopt: no limit), and
// reaps it. Its wait status; -1 when it cannot be waited for (not our
// child); nullopt when it still runs at the limit.
std::optional<int> WaitChild(pid_t pid, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// Ends our child with SIGKILL and reaps it; its wait status.
int KillChild(pid_t pid);

// A pidfd of process `pid` (close-on-exec), or -1 with errno.
int OpenPidfd(pid_t pid);

}  // namespace platform
