/*
 * Runs the journal program with its output going into a newly opened target file, waits for it
 * within a limit, and maps each outcome to one of the header's numeric results.
 */
#include "platform/journal_export.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/child_launch.h"
#include "platform/safe_open.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kGenFailure = 31;
constexpr uint32_t kCannotMake = 82;
constexpr uint32_t kTimeout = 1460;

}  // namespace

std::filesystem::path JournalProgram() {
  if (const char* env = std::getenv("VELMARS_JOURNALCTL"); env && *env) return env;
  return "/usr/bin/journalctl";
}

uint32_t ExportJournal(Journal journal, int hours, const std::filesystem::path& target,
                       std::chrono::milliseconds limit) {
  std::filesystem::path program = JournalProgram();
  if (::access(program.c_str(), X_OK) != 0) return kFileNotFound;
  OpenHow how = OpenHow::Rewrite();
  how.mode = 0600;
  UniqueFd out = OpenFile(target, how).fd;
  if (!out.valid()) return kCannotMake;

  LaunchSpec spec;
  spec.program = program.string();
  // With hours 24 the period argument reads --since=-24h, so only entries newer than that are
  // written.
  spec.argv = {program.string(), journal == Journal::System ? "--system" : "--user",
               "-o", "export", "--since=-" + std::to_string(hours) + "h", "-q", "--no-pager"};
  spec.in = ChildStream::Null();
  spec.out = ChildStream::Fd(out.get());
  spec.err = ChildStream::Null();
  LaunchedChild child;
  int rc = LaunchChild(spec, &child);
  // The descriptor held here is released right after the launch, whether the launch succeeded or
  // not.
  out.Reset();
  if (rc != 0) return rc == ENOENT ? kFileNotFound : kGenFailure;

  std::optional<int> status = WaitChild(child.pid, limit);
  if (!status) {
    KillChild(child.pid);
    return kTimeout;
  }
  // A child ended by a signal, or one exiting with any status but 0, is a general failure.
  return WIFEXITED(*status) && WEXITSTATUS(*status) == 0 ? 0 : kGenFailure;
}

}  // namespace platform
