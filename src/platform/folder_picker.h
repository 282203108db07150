// Folder choice: the `folder_picker` program of the settings (started with
// an argv, never a shell; as the invoking user when we run as root under
// sudo) prints the host path the user picked; the path is mapped back to
// the drive path the installer works with. The picker runs beside the
// caller: its output arrives on a pipe that a UI loop watches. It runs in a
// process group of its own, which ends with it: nothing it started outlives
// its window.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace platform {

namespace proc {
class Process;
}

// Longest drive path a picked folder may have (MAX_PATH).
inline constexpr size_t kMaxPickedPath = 260;

// "X:\a\b" of a host path inside the host folder of drive X (the reverse of
// winpath::ToHost); nullopt for a path outside every drive.
std::optional<std::string> DrivePathOfHost(const std::filesystem::path& host);

// A running picker.
//
//   auto picker = FolderPicker::Start();
//   ... poll picker->fd() for reading; then:
//   if (picker->ReadReady()) use(picker->Result());
class FolderPicker {
 public:
  // Null when the program cannot start.
  static std::unique_ptr<FolderPicker> Start();
  // A picker still open is ended, with everything it started.
  ~FolderPicker();
  FolderPicker(const FolderPicker&) = delete;
  FolderPicker& operator=(const FolderPicker&) = delete;

  // Readable (non-blocking) when output arrives or the program ends.
  int fd() const { return fd_; }
  // Takes what the pipe holds; true once the program closed its output.
  bool ReadReady();
  // Once ReadReady gave true: waits (a few seconds at most) for the program,
  // ends what it left running, and returns the drive path it picked;
  // nullopt when the user cancelled
  // (the program failed, printed nothing or did not end), the folder lies
  // outside every drive or its drive path is longer than kMaxPickedPath.
  std::optional<std::string> Result();

 private:
  FolderPicker(std::unique_ptr<proc::Process> process, int fd);
  // Kills the picker's process group; only while the picker is not reaped,
  // so that its id still names that group.
  void EndGroup();
  // Waits up to `limit_ms` for the picker to end, without reaping it.
  bool WaitEnded(uint32_t limit_ms);

  std::unique_ptr<proc::Process> process_;
  bool group_ended_ = false;
  int fd_ = -1;
  std::string out_;
};

}  // namespace platform
