#include "platform/trusted_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folder_trust.h"

namespace platform::dl {

void* LoadTrustedLibrary(const std::string& host_path, std::string* why) {
  auto fail = [why](std::string reason) -> void* {
    if (why) *why = std::move(reason);
    return nullptr;
  };
  int fd = open(host_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(std::string("open: ") + std::strerror(errno));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return fail("fstat failed");
  }
  if (!S_ISREG(st.st_mode) || !TrustedOwner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    close(fd);
    return fail("not a regular file of root or this user, or writable by others");
  }
  std::string through_fd = "/proc/self/fd/" + std::to_string(fd);
  void* library = dlopen(through_fd.c_str(), RTLD_NOW | RTLD_LOCAL);
  close(fd);
  if (!library) {
    const char* error = dlerror();
    return fail(error ? error : "dlopen failed");
  }
  return library;
}

void* Symbol(void* library, const char* name) { return library ? dlsym(library, name) : nullptr; }

}  // namespace platform::dl
