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
void CollectLogs(std::string_view tag, const std::filesystem::path& source, const std::filesystem::path& destination);

// Copies `file` into `destination` as tag + its name when the name passes
// the log-name filter and the file is a regular file (not a link). An
// existing target stays: the first source of a name wins.
void CopyLogFile(std::string_view tag, const std::filesystem::path& file, const std::filesystem::path& destination);

// The log-name filter: ends with ".log" or ".xlog", or begins with
// "logcatd", "tombstone" or "context_menu" (byte-exact).
bool IsLogFileName(std::string_view name);

// Four dot-separated decimal numbers, the whole name.
bool IsVersionFolderName(std::string_view name);

}  // namespace feedback
