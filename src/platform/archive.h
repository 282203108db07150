// 7z archives through the 7-Zip engine program (Debian's 7zip: /usr/bin/7zz),
// started with an argv, never through a shell.
//
// Extraction keeps every entry inside the destination folder: an archive
// with an absolute entry path or a ".." element ("Dangerous path"), or with
// a link whose target is absolute or leads outside, or a Windows link
// ("Dangerous link path") is refused before anything is written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/file_io.h"

namespace platform::archive {

// Result of an engine run. `code` is the engine's exit code (0 success,
// 1 warning, 2 fatal error, 7 command-line error, 8 out of memory, 255
// stopped) or one of the negative codes below; `message` the engine's
// error lines with the system's reason ("errno=28 : No space left on
// device"; the engine runs in the C locale), or a description of our own
// failure.
struct ArchiveResult {
  int code = 0;
  std::string message;
  // The destination's disk has no room for it: found before unpacking
  // (kNoRoom) or met by the engine (ENOSPC, EDQUOT, by the error number it
  // reports). Trying again cannot help.
  bool no_room = false;
  bool ok() const { return code == 0; }
};

constexpr int kEngineMissing = -1;  // no engine program
constexpr int kStartFailed = -2;    // the engine could not be started
constexpr int kNoRoom = -3;         // the listed size is more than the destination's free space
constexpr int kStopped = 255;       // ended by the caller's stop flag

// The engine program: $VELMARS_7ZZ when set (tests), else /usr/bin/7zz.
std::filesystem::path EnginePath();

// True when the engine program exists and is executable.
bool EnginePresent();

struct ExtractOptions {
  // Called with 0..100 as the engine reports progress (on the caller's
  // thread, while Extract runs).
  std::function<void(int percent)> on_progress;
  // Asked every 100 ms, while the entries are checked too; once it answers
  // true the engines' process groups are ended (SIGTERM, then SIGKILL after
  // a second) and Extract returns kStopped.
  std::function<bool()> stop;
};

// What unpacking an archive writes, from its listing.
struct ArchiveContents {
  uint64_t entries = 0;  // files, folders and links
  uint64_t bytes = 0;    // their unpacked sizes summed (at most 2^64 - 1)
};

// Extracts the whole archive into `dest` (created when missing), with the
// folder structure of the archive; existing files are overwritten. An
// archive whose unpacked size is more than the free space of the
// destination's file system is refused (kNoRoom) before anything is written.
ArchiveResult Extract(const std::filesystem::path& archive, const std::filesystem::path& dest,
                      const ExtractOptions& options = {});

// Extracts the archive open as `archive` into the folder open as `dest_fd`
// (O_PATH is enough), as Extract does. The engine reads the descriptor we
// hold and writes below the folder we hold: neither is looked up by path
// again, so what was checked is what is unpacked, and where.
ArchiveResult ExtractFrom(const File& archive, int dest_fd, const ExtractOptions& options = {});

// Lists the archive open as `archive` and checks its entries as the
// extraction does, writing nothing; `contents` (optional) gets what
// unpacking it writes. The listing is read as the engine writes it, so
// memory does not grow with the number of entries. An archive with links
// is read through once more, its data beside a second listing, for the
// links' targets: three engine runs, whatever the number of links.
ArchiveResult Inspect(const File& archive, ArchiveContents* contents = nullptr);

// Tests the archive's integrity.
ArchiveResult Test(const std::filesystem::path& archive);

// Creates (or adds to) a 7z archive with the contents of `source_dir` at
// its root. Symbolic links are stored as links when `store_links`.
ArchiveResult Create(const std::filesystem::path& archive, const std::filesystem::path& source_dir,
                     bool store_links = false);

// Creates (or adds to) a 7z archive holding the given files at its root,
// each under its own file name. An empty list fails without starting the
// engine.
ArchiveResult CreateFromFiles(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& files);

}  // namespace platform::archive
