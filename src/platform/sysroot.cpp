/*
 * Locates and vets the host folder that stands in for the machine. SysrootPath takes the
 * environment override or DefaultSysrootPath and creates the folder when missing. It ends the
 * process through Refuse when there is no folder or another user could change it. RefuseMachine
 * exposes the same exit, and ResetSysrootCaches bumps the generation counter that cached values
 * compare against.
 */
#include "platform/sysroot.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/sysroot_cache.h"

namespace platform {
namespace {

// The effective user's home from the password database; empty when it has
// no entry there.
std::filesystem::path PasswordHome() {
  passwd entry{};
  passwd* found = nullptr;
  // An entry that needs more than this buffer makes getpwuid_r fail, which is treated as having no
  // home.
  std::vector<char> buffer(16384);
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir) {
    return {};
  }
  return found->pw_dir;
}

[[noreturn]] void Refuse(const std::string& message) {
  // _Exit runs no atexit handlers and flushes no streams, so stderr is flushed by hand first.
  std::fprintf(stderr, "velmars: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(kSysrootRefusedExitCode);
}

// Why another user could change the machine's folder; empty when none can.
std::string SysrootProblem(const std::filesystem::path& root, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return fmt::format("the sysroot {} is not a folder", root.string());
  // A root-owned folder is accepted as well as one owned by the effective user.
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format("the sysroot {} is owned by uid {}, not by uid {}", root.string(), st.st_uid, ::geteuid());
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // Only the permission bits are printed, in octal, so a mode of 0775 shows as "775".
    return fmt::format("the sysroot {} is writable by group or others (mode {:o})", root.string(), st.st_mode & 07777);
  }
  return {};
}

}  // namespace

std::filesystem::path DefaultSysrootPath() {
  if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
    return std::filesystem::path(xdg) / "velmars" / "sysroot";
  }
  const char* home = std::getenv("HOME");
  std::filesystem::path base = (home && *home) ? std::filesystem::path(home) : PasswordHome();
  if (base.empty()) return {};
  return base / ".local" / "share" / "velmars" / "sysroot";
}

bool MakeDirs(const std::filesystem::path& dir, unsigned mode) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return true;
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    // Parents are created first and their result is ignored, since the final is_directory check
    // decides. The parent_path() != dir test stops the recursion at the filesystem root.
    MakeDirs(dir.parent_path(), mode);
  }
  if (::mkdir(dir.c_str(), mode) == 0) return true;
  // If another process created the folder between the first check and mkdir, this still reports
  // success.
  return std::filesystem::is_directory(dir, ec);
}

std::filesystem::path SysrootPath() {
  const char* env = std::getenv("VELMARS_SYSROOT");
  std::filesystem::path root = (env && *env) ? std::filesystem::path(env) : DefaultSysrootPath();
  if (root.empty()) Refuse("no sysroot: VELMARS_SYSROOT, XDG_DATA_HOME and HOME are unset and the user has no home");
  if (root.is_relative()) {
    std::error_code ec;
    root = std::filesystem::absolute(root, ec);
  }
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) {
    // Parents get 0755 and the sysroot itself 0700. The mkdir result is ignored because the second
    // stat decides.
    MakeDirs(root.parent_path(), 0755);
    ::mkdir(root.c_str(), 0700);
    if (::stat(root.c_str(), &st) != 0) Refuse(fmt::format("cannot make the sysroot {}", root.string()));
  }
  // Checked on every call: a folder swapped after a first look is still
  // caught before the next use.
  if (std::string problem = SysrootProblem(root, st); !problem.empty()) Refuse(problem + "; refusing it");
  return root;
}

std::filesystem::path SysrootFile(const std::string& relative) { return SysrootPath() / relative; }

void RefuseMachine(const std::string& reason) { Refuse(reason); }

void ResetSysrootCaches() { internal::SysrootCacheGeneration().fetch_add(1); }

}  // namespace platform
