/*
 * Loads a shared library only after checking, through one open descriptor, who owns the file and
 * who may write to it, and looks symbols up in the handle it returns.
 */
#include "platform/trusted_library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <string>

#include "platform/folder_trust.h"
#include "platform/safe_open.h"

namespace platform::dl {

void* LoadTrustedLibrary(const std::string& host_path, std::string* why) {
  auto fail = [why](std::string reason) -> void* {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  OpenedFile opened = OpenFile(host_path, {});
  if (!opened.ok()) return fail("open: " + opened.code().message());
  const int fd = opened.fd.get();
  struct stat st {};
  if (fstat(fd, &st) != 0) return fail("fstat failed");
  if (!TrustedOwner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return fail("not a regular file of root or this user, or writable by others");
  }
  // Loading through the descriptor's /proc path makes dlopen read the very file that fstat
  // checked, not whatever the path names by then.
  std::string through_fd = "/proc/self/fd/" + std::to_string(fd);
  void* library = dlopen(through_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!library) {
    const char* error = dlerror();
    return fail(error ? error : "dlopen failed");
  }
  return library;
}

void* Symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

}  // namespace platform::dl
