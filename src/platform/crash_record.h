// What a crash leaves behind: its facts, the log messages made of them, and
// the crash record file in the user's data folder that carries the same
// facts to the next run when the events could not be kept in time.
//
// Record text (one fact a line; a record without its "end" line is
// incomplete and never trusted):
//   installer_crash
//   code 3221225477
//   address 0x55d0c2a01234
//   module 0x55d0c29f0000 PlayHarborInstaller.exe
//   frames 3
//   frame 0 0x7f3e0a0a1520 0x7f3e0a05e000 libc.so.6
//   ...
//   end
//   kept 0            (appended once event type 0 is in the request store)
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/module_table.h"
#include "platform/signal_safe_text.h"

namespace platform::crash {

constexpr int kMaxFrames = 8;
constexpr int kEventCount = 2;  // the two reports of a crash: types 0 and 1
constexpr size_t kMaxRecordBytes = 8192;

struct CrashFacts {
  uint32_t code = 0;
  uintptr_t address = 0;
  ModuleRef module;  // of the address
  int frame_count = 0;
  uintptr_t frames[kMaxFrames] = {};
  ModuleRef frame_modules[kMaxFrames];
};

// The log messages of a crash, without the log's line prefix:
// "Crash detected! ...", "Module: ...", "frames n", then one per frame.
// Async-signal-safe.
int CrashLineCount(const CrashFacts& facts);
void FormatCrashLine(const CrashFacts& facts, int index, FixedText& out);

// The record's lines, "installer_crash" to "end"; async-signal-safe.
int RecordLineCount(const CrashFacts& facts);
void FormatRecordLine(const CrashFacts& facts, int index, FixedText& out);
// The line that marks event type `event` as kept.
void FormatKeptLine(int event, FixedText& out);

struct ParsedRecord {
  CrashFacts facts;
  bool kept[kEventCount] = {};
};
// Nothing for text that is not one whole record.
std::optional<ParsedRecord> ParseRecord(const std::string& text);

// One crash record file, open and locked (an open-file-description lock,
// which the system drops when its process ends): a record that cannot be
// locked belongs to a process still running.
class RecordFile {
 public:
  ~RecordFile();
  RecordFile(const RecordFile&) = delete;
  RecordFile& operator=(const RecordFile&) = delete;

  // This process's record, "crash_<pid>.rec" in `folder` (created 0700
  // when missing), new and empty, mode 0600; locked before it appears
  // under that name.
  static std::unique_ptr<RecordFile> CreateOwn(const std::filesystem::path& folder);

  enum class Claim {
    kClaimed,    // locked by us; *out holds it
    kLive,       // its process is still running
    kGone,       // removed meanwhile
    kTooLarge,   // more than kMaxRecordBytes
    kUntrusted,  // not a regular file of ours with mode 0600
  };
  // A record left by an earlier process, claimed so that no other process
  // delivers it at the same time.
  static Claim ClaimLeftOver(const std::filesystem::path& path, std::unique_ptr<RecordFile>* out);

  // Removes the temporary files of record creations that never reached
  // their rename (the process was killed in between): ours, unlocked and
  // older than `min_age`, which a live creation never is. The number removed.
  static int RemoveAbandonedTemporaries(const std::filesystem::path& folder,
                                        std::chrono::seconds min_age = std::chrono::seconds(60));

  // The record files in `folder` other than `except`.
  static std::vector<std::filesystem::path> List(const std::filesystem::path& folder,
                                                 const std::filesystem::path& except = {});

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }
  // The whole file (at most kMaxRecordBytes + 1 bytes).
  std::string Read() const;
  // Appends the kept mark of an event; async-signal-safe.
  bool MarkKept(int event);
  bool Remove();

 private:
  RecordFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace platform::crash
