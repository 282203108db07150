// The diagnosis collector: gathers the report file "diagnosis.log", the
// machine's event logs and every product log into a fresh work folder
// beside the archive, packs the folder's files into a 7z archive and
// removes the folder. Runs on the diagnosis thread, never on the UI thread.
//
// Only regular files with one name are copied; a symbolic link is never
// followed and a hard link never copied, so a link planted in a log folder
// cannot carry another file into the upload. The archive is made 0600, in
// a folder that no other user can change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace feedback {

// Files of exactly this size or more are not added as extra files.
inline constexpr uint64_t kExtraFileSizeLimit = 52428800;

// A collected log is copied up to this many bytes: its end, where the
// newest lines are (from the first line start within it when it is cut).
inline constexpr uint64_t kCollectedFileLimit = 8u << 20;
// The files of one collection, the report and the event logs included,
// take at most this many bytes; files are taken in collection order, and
// once it is spent later ones are left out.
inline constexpr uint64_t kCollectionLimit = 64u << 20;

// The bytes a collection may still copy.
class CollectionBudget {
 public:
  explicit CollectionBudget(uint64_t bytes) : left_(bytes) {}
  uint64_t left() const { return left_; }
  void Spend(uint64_t bytes) { left_ = bytes < left_ ? left_ - bytes : 0; }

 private:
  uint64_t left_;
};

// Collects and packs into `archive_path` (a Windows path of the machine, or
// a host path); whatever was there is removed first. `extra_files` are
// copied under their own names when they are regular files below the size
// limit. True when the archive was written; the work folder is removed in
// every case. Nothing is collected when the archive's folder could be
// changed by another user.
bool CollectDiagnosis(std::string_view archive_path, const std::vector<std::string>& extra_files);

// Writes "diagnosis.log" into `folder` (a host folder); lines end in CRLF.
void WriteDiagnosisLog(const std::filesystem::path& folder);

// Writes "Application.evtx" (the user journal) and "System.evtx" (the
// system journal) of the last 72 hours into `folder`. A failed export
// prints "EvtExportLog failed for initial export with <code>." to the
// standard output; the other still runs.
void ExportEventLogs(const std::filesystem::path& folder);

// Offers `source` (a file, or a folder walked at every depth without
// following links) to CopyLogFile with `tag`. A missing source does
// nothing.
void CollectLogs(std::string_view tag, const std::filesystem::path& source, const std::filesystem::path& destination,
                 CollectionBudget* budget = nullptr);

// Copies `file` into `destination` as tag + its name when the name passes
// the log-name filter and the file is a regular file (not a link). An
// existing target stays: the first source of a name wins. At most
// kCollectedFileLimit bytes of its end are copied, and no more than
// `budget` has left (which the copy spends).
void CopyLogFile(std::string_view tag, const std::filesystem::path& file, const std::filesystem::path& destination,
                 CollectionBudget* budget = nullptr);

// Ends the collections still running, for a process about to leave without
// waiting for them: their work folders are removed, and from then on no
// collection of this process puts an archive in place (CollectDiagnosis
// gives false).
void AbandonCollections();

// The log-name filter: ends with ".log" or ".xlog", or begins with
// "logcatd", "tombstone" or "context_menu" (byte-exact).
bool IsLogFileName(std::string_view name);

// Four dot-separated decimal numbers, the whole name.
bool IsVersionFolderName(std::string_view name);

}  // namespace feedback
