/*
 * Walks an absolute path one name at a time from a descriptor of "/", checking each folder's owner
 * and mode and stepping into it with openat, so the descriptor it ends on names a folder whose
 * every ancestor was checked. Links are read and their targets' names put back into the queue of
 * names still to walk. Files and folders inside a trusted folder are then opened, removed or
 * remade relative to its descriptor. Every check reports a problem as text, and an empty string
 * means it passed.
 */
#include "platform/folder_trust.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace platform {
namespace {

// Counted over the whole walk, not per link, so a loop such as a -> b -> a ends with "too many
// links" after 40 expansions instead of running on.
constexpr int kMaxLinks = 40;

bool SharedWithOthers(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why another user could change the folder's entries; empty when none can.
std::string FolderProblem(const std::string& shown, const struct stat& st, bool last) {
  if (!S_ISDIR(st.st_mode)) return shown + " is not a folder";
  if (!TrustedOwner(st.st_uid)) return fmt::format("{} is owned by uid {}", shown, st.st_uid);
  // The sticky exception holds only above the last folder: a mode 01777 folder like /tmp passes on
  // the way, but as the last folder it is refused and reported as "mode 1777".
  if (SharedWithOthers(st) && (last || !(st.st_mode & S_ISVTX))) {
    return fmt::format("{} is writable by group or others (mode {:o})", shown, st.st_mode & 07777);
  }
  return {};
}

std::string Join(const std::string& shown, const std::string& name) {
  // Avoids a doubled slash such as "//name" when the parent is the root.
  return shown == "/" ? "/" + name : shown + "/" + name;
}

// Drops the root and the "." and empty parts: "/a/./b/" gives {"a", "b"}. ".." is kept for the
// walk to handle.
std::vector<std::string> Elements(const std::filesystem::path& path) {
  std::vector<std::string> out;
  for (const auto& part : path.relative_path()) {
    std::string s = part.string();
    if (!s.empty() && s != ".") out.push_back(s);
  }
  return out;
}

}  // namespace

// Under root only uid 0 passes, since the effective user is root too.
bool TrustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

std::string TrustedFolder::FdPath() const { return "/proc/self/fd/" + std::to_string(fd.get()); }

namespace {

// A folder of the kernel's own file systems (/proc, /sys, ...) is no place
// for files, whoever owns it: its writes fail in ways that say nothing.
std::string PseudoFileSystemProblem(const std::string& shown, int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return shown + ": " + std::strerror(errno);
  static const std::pair<unsigned long, const char*> kPseudo[] = {
      {PROC_SUPER_MAGIC, "proc"},       {SYSFS_MAGIC, "sysfs"},           {DEVPTS_SUPER_MAGIC, "devpts"},
      {CGROUP_SUPER_MAGIC, "cgroup"},   {CGROUP2_SUPER_MAGIC, "cgroup2"}, {DEBUGFS_MAGIC, "debugfs"},
      {SECURITYFS_MAGIC, "securityfs"}, {TRACEFS_MAGIC, "tracefs"},       {BPF_FS_MAGIC, "bpf"},
      {PSTOREFS_MAGIC, "pstore"},       {EFIVARFS_MAGIC, "efivarfs"},     {SELINUX_MAGIC, "selinuxfs"},
  };
  // Compares the folder's file system type with each kernel type in the table. The empty string
  // returned after the loop means none of them matched.
  for (const auto& [magic, name] : kPseudo) {
    if (static_cast<unsigned long>(fs.f_type) == magic) {
      return fmt::format("{} is on the kernel's {} file system, which holds no files", shown, name);
    }
  }
  return "";
}

}  // namespace

TrustedFolder OpenTrustedFolder(const std::filesystem::path& folder, bool create, unsigned last_mode) {
  TrustedFolder out;
  if (!folder.is_absolute()) {
    out.problem = folder.string() + " is not an absolute path";
    return out;
  }
  struct Step {
    UniqueFd fd;
    std::string shown;
    bool shared;  // a sticky folder others may write
  };
  std::vector<Step> walked;
  // Also run when a link's target is absolute: the folders walked so far are dropped, because the
  // target does not start below them.
  auto open_root = [&]() -> bool {
    walked.clear();
    UniqueFd root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (!root.valid() || ::fstat(root.get(), &st) != 0) {
      out.problem = std::string("/: ") + std::strerror(errno);
      return false;
    }
    out.problem = FolderProblem("/", st, false);
    if (!out.problem.empty()) return false;
    walked.push_back({std::move(root), "/", SharedWithOthers(st)});
    return true;
  };
  if (!open_root()) return out;
  std::vector<std::string> first = Elements(folder);
  // A deque, so that a link's target names can be put in front of the names still left.
  std::deque<std::string> todo(first.begin(), first.end());
  int links = 0;
  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    // Taken before any link is expanded. A link that is the last name brings in more names, so
    // only the last name of its target is checked as the last folder.
    const bool last = todo.empty();
    if (name == "..") {
      // At "/" a ".." stays at "/", as the kernel does. The parent was already checked when it was
      // entered, so it is not checked again.
      if (walked.size() > 1) walked.pop_back();
      continue;
    }
    const Step& here = walked.back();
    const std::string shown = Join(here.shown, name);
    struct stat st {};
    // Does not follow links, so a link is seen as a link and handled below.
    if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !create) {
        out.problem = shown + ": " + std::strerror(errno);
        return out;
      }
      // Checked before anything is made in it: a folder made on a kernel
      // file system (a new control group under /sys/fs/cgroup) would stay
      // after the refusal.
      out.problem = PseudoFileSystemProblem(here.shown, here.fd.get());
      if (!out.problem.empty()) return out;
      // EEXIST is accepted because the folder may have been made by someone else after the failed
      // fstatat. The fstatat that follows and the usual checks then apply to whatever is there.
      if (::mkdirat(here.fd.get(), name.c_str(), last ? last_mode : 0755) != 0 && errno != EEXIST) {
        out.problem = shown + ": " + std::strerror(errno);
        return out;
      }
      if (::fstatat(here.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.problem = shown + ": " + std::strerror(errno);
        return out;
      }
    }
    // In a shared sticky folder only the entry's owner can replace it.
    if (here.shared && !TrustedOwner(st.st_uid)) {
      out.problem = fmt::format("{} is owned by uid {} in a folder others may write", shown, st.st_uid);
      return out;
    }
    // The target is resolved from the folder that holds the link. For example, in "/a/l/c" with l
    // -> "../x", the queue becomes "..", "x", "c": ".." steps back from /a to "/", and the walk
    // goes on in /x.
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxLinks) {
        out.problem = shown + ": too many links";
        return out;
      }
      std::string target(PATH_MAX, '\0');
      ssize_t n = ::readlinkat(here.fd.get(), name.c_str(), target.data(), target.size());
      // A length that fills the whole buffer may be cut short, so it is refused instead of being
      // used.
      if (n <= 0 || static_cast<size_t>(n) >= target.size()) {
        out.problem = shown + ": unreadable link";
        return out;
      }
      target.resize(static_cast<size_t>(n));
      std::vector<std::string> parts = Elements(target);
      todo.insert(todo.begin(), parts.begin(), parts.end());
      if (target[0] == '/' && !open_root()) return out;
      continue;
    }
    UniqueFd next(::openat(here.fd.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat held {};
    if (!next.valid() || ::fstat(next.get(), &held) != 0) {
      out.problem = shown + ": " + std::strerror(errno);
      return out;
    }
    // The opened folder must be the entry that was checked. A swap between fstatat and openat
    // shows up as a different device or inode.
    if (held.st_dev != st.st_dev || held.st_ino != st.st_ino) {
      out.problem = shown + " changed while it was checked";
      return out;
    }
    // Judged by the stat of the descriptor now held, not by the earlier fstatat.
    out.problem = FolderProblem(shown, held, last);
    if (!out.problem.empty()) return out;
    walked.push_back({std::move(next), shown, SharedWithOthers(held)});
  }
  // The folder itself must not be shared, also when it is "/" or a link led
  // back up.
  struct stat st {};
  if (::fstat(walked.back().fd.get(), &st) != 0) {
    out.problem = walked.back().shown + ": " + std::strerror(errno);
    return out;
  }
  out.problem = FolderProblem(walked.back().shown, st, true);
  // The kernel file system check runs here for the final folder. On the way, folders get this
  // check only before something is made in them.
  if (out.problem.empty()) out.problem = PseudoFileSystemProblem(walked.back().shown, walked.back().fd.get());
  // The descriptor moves out only when the problem is empty, which keeps ok() and problem in step.
  if (out.problem.empty()) out.fd = std::move(walked.back().fd);
  return out;
}

bool OpenTrustedFileAt(int dir_fd, const std::string& name, File* file, std::string* problem) {
  if (!file->OpenAt(dir_fd, name, File::Mode::kRead)) {
    *problem = name + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // The checks use the opened descriptor, so they describe the file that was actually opened.
  if (::fstat(file->fd(), &st) != 0) {
    *problem = name + ": " + std::strerror(errno);
  } else if (!TrustedOwner(st.st_uid)) {
    *problem = fmt::format("{} is owned by uid {}", name, st.st_uid);
  } else if (SharedWithOthers(st)) {
    *problem = fmt::format("{} is writable by group or others (mode {:o})", name, st.st_mode & 07777);
  } else if (st.st_nlink != 1) {
    *problem = fmt::format("{} has {} names", name, st.st_nlink);
  } else {
    return true;
  }
  // Every refusal closes the file, so a caller finds it open only when true is returned.
  file->Close();
  return false;
}

bool RemoveAt(int dir_fd, const std::string& name) {
  // The path goes through the held descriptor, so the removal happens in that folder even if its
  // original path now leads elsewhere.
  const std::filesystem::path path = std::filesystem::path("/proc/self/fd/" + std::to_string(dir_fd)) / name;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec;
}

UniqueFd RemakeFolderAt(int dir_fd, const std::string& name, unsigned mode, std::string* problem) {
  // The result is ignored: anything left behind makes the mkdirat below fail with its error.
  RemoveAt(dir_fd, name);
  if (::mkdirat(dir_fd, name.c_str(), mode) != 0) {
    *problem = name + ": " + std::strerror(errno);
    return UniqueFd();
  }
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    *problem = name + ": " + std::strerror(errno);
    return UniqueFd();
  }
  // The owner must be exactly the effective user, since we just made the folder. Another owner or
  // a shared mode means the name was replaced between mkdirat and openat.
  if (st.st_uid != ::geteuid() || SharedWithOthers(st)) {
    *problem = name + " was replaced while it was made";
    return UniqueFd();
  }
  return fd;
}

}  // namespace platform
