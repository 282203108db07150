/*
 * Backs the Clipboard class. Open takes an exclusive open-file-description lock on the sysroot's
 * objects/clipboard.lock and keeps that descriptor in fd_. SetText needs fd_, and Close or the
 * destructor gives it up, which releases the lock. SetText pipes the text into xclip when DISPLAY
 * is non-empty and xclip is found on PATH; otherwise it writes the sysroot file clipboard.txt
 * atomically, and ReadFallbackText reads that file back. Failures reach callers as Windows codes,
 * mostly converted from errno.
 */
#include "platform/clipboard.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/child_launch.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/safe_open.h"
#include "platform/sysroot.h"

namespace platform::clipboard {
namespace {

std::filesystem::path FallbackFile() { return SysrootFile("clipboard.txt"); }

bool HasDisplay() {
  const char* display = std::getenv("DISPLAY");
  return display && *display;
}

// Returns the first executable dir/program in PATH order, or "" when none is found. Empty entries
// are skipped rather than meaning the current folder, so PATH "/a::/b" tries /a/xclip, then
// /b/xclip. An unset PATH searches /usr/bin and /bin.
std::string FindOnPath(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// xclip reads the text and keeps serving it from the background.
uint32_t SetWithXclip(const std::string& xclip, std::string_view text) {
  LaunchSpec spec;
  spec.program = xclip;
  spec.argv = {xclip, "-selection", "clipboard", "-i"};
  spec.in = ChildStream::Pipe();
  LaunchedChild child;
  if (int rc = LaunchChild(spec, &child); rc != 0) return proc::WindowsErrorOfErrno(rc);
  // Keeps writing until every byte is taken. EINTR is retried; an error or a zero write stops the
  // loop early, and the shortfall is caught by the done == text.size() test below.
  const int in = child.in.get();
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(in, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // Closing our end gives xclip end-of-file, which it needs before it can finish reading; waiting
  // first would leave both sides waiting on each other.
  child.in.Reset();
  // With no limit, WaitChild only returns once the child is reaped, so it always yields a status
  // here.
  const int status = *WaitChild(child.pid);
  return (done == text.size() && WIFEXITED(status) && WEXITSTATUS(status) == 0) ? 0 : proc::kGenFailure;
}

}  // namespace

Clipboard::~Clipboard() { Close(); }

// Opening twice is a no-op. The lock belongs to the open file description, so even a second
// Clipboard in this same process is refused while the first holds it.
uint32_t Clipboard::Open() {
  if (fd_ >= 0) return 0;
  std::filesystem::path dir = SysrootPath() / "objects";
  if (!MakeDirs(dir)) return proc::kAccessDenied;
  OpenHow how;
  how.access = OpenHow::Access::kReadWrite;
  how.create = true;
  how.mode = 0666;
  OpenedFile opened = OpenFile(dir / "clipboard.lock", how);
  if (!opened.ok()) return opened.error != 0 ? proc::WindowsErrorOfErrno(opened.error) : proc::kAccessDenied;
  const int fd = opened.fd.Release();
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  // F_OFD_SETLK fails at once instead of waiting when the lock is held. Since l_start and l_len
  // are zero, the lock covers the whole file.
  if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    ::close(fd);
    return proc::kAccessDenied;
  }
  fd_ = fd;
  return 0;
}

uint32_t Clipboard::SetText(std::string_view text) {
  if (fd_ < 0) return 1418;  // ERROR_CLIPBOARD_NOT_OPEN
  // A failure from xclip is returned as it is; the file fallback is only used when there is no
  // display or no xclip.
  if (HasDisplay()) {
    std::string xclip = FindOnPath("xclip");
    if (!xclip.empty()) return SetWithXclip(xclip, text);
  }
  return WriteFileAtomically(FallbackFile(), text) ? 0 : proc::WindowsErrorOfErrno(errno);
}

void Clipboard::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ReadFallbackText() {
  std::error_code why;
  // Any read failure yields an empty string, the same as a missing file.
  return ReadRegularFile(FallbackFile(), std::string::npos - 1, &why).value_or(std::string());
}

}  // namespace platform::clipboard
