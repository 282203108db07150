// Runs the 7-Zip engine program for the archive functions: one, or several
// side by side, each in a process group of its own and in the C locale, with
// what they write read as it comes.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/archive.h"

namespace platform::archive {

// What the engine writes to standard output, as it arrives; an empty view
// once its output has ended.
using OutputSink = std::function<bool(std::string_view)>;

// One engine program of a run.
struct EngineRun {
  std::vector<std::string> args;
  // Its standard output; none: progress text for the options' on_progress.
  // A sink that answers false ends every engine of the run at once.
  OutputSink sink;
  // Asked before its output is read: false leaves the output in the pipe
  // for now, and the engine waits, until another engine of the run has
  // caught up.
  std::function<bool()> ready;
};

struct RunOutcome {
  bool stopped = false;                // by the options' stop: nothing of the results counts
  std::vector<ArchiveResult> results;  // one per engine
};

// Runs the engines side by side with the descriptors `passed` (as 3, 4,
// ...) and reads what they write until all have ended. The options' stop
// ends them all (SIGTERM, SIGKILL a second later); after it, and after a
// sink's refusal (each result kStopped), their output is only drained. An
// engine that fails has its error lines as the message; `no_room` is set by
// the error number it reports.
RunOutcome RunEngines(const std::vector<EngineRun>& runs, const ExtractOptions& options,
                      const std::vector<int>& passed = {});

// Runs one engine, as RunEngines does; the stop gives kStopped.
ArchiveResult RunEngine(const std::vector<std::string>& args, const ExtractOptions& options,
                        const std::vector<int>& passed = {}, const OutputSink& sink = {});

}  // namespace platform::archive
