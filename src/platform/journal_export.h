// The machine's event logs: the system and the user journal exported with
// `journalctl -o export` for a recent period into a file, with a time limit.
// With no journal running the export is an empty file and counts as done.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace platform {

enum class Journal { System, User };

// How long one export may run before it is killed.
inline constexpr std::chrono::milliseconds kJournalExportLimit{30000};

// The journal program: $VELMARS_JOURNALCTL when set (tests), else
// /usr/bin/journalctl.
std::filesystem::path JournalProgram();

// Writes the entries of the last `hours` of the journal to `target` (a host
// file, created or truncated; an existing symbolic link there is not
// followed). Returns 0, 2 when the program is missing, 1460 (time-out) when
// it ran past `limit` and was killed, 82 when the target cannot be created,
// or 31 when it failed otherwise.
uint32_t ExportJournal(Journal journal, int hours, const std::filesystem::path& target,
                       std::chrono::milliseconds limit = kJournalExportLimit);

}  // namespace platform
