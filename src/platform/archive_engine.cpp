#include "platform/archive_engine.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "platform/child_launch.h"

namespace platform::archive {
namespace {

// Extracts the percentages of "-bsp1" progress text ("  42% 3 - name").
void ScanProgress(std::string& pending, const std::function<void(int)>& on_progress) {
  size_t pos;
  while ((pos = pending.find('%')) != std::string::npos) {
    size_t start = pos;
    while (start > 0 && pending[start - 1] >= '0' && pending[start - 1] <= '9') --start;
    if (start < pos && on_progress) {
      int percent = std::atoi(pending.substr(start, pos - start).c_str());
      if (percent >= 0 && percent <= 100) on_progress(percent);
    }
    pending.erase(0, pos + 1);
  }
  if (pending.size() > 256) pending.erase(0, pending.size() - 16);
}

// The engine's error lines; everything when none is marked. A marked line
// that ends in ':' ("System ERROR:") has its reason on the next line
// ("errno=28 : No space left on device"), which joins it.
std::string ErrorText(const std::string& err) {
  std::istringstream in(err);
  std::string line, out;
  bool reason_follows = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (reason_follows && !line.empty()) {
      out += ' ';
      out += line;
      reason_follows = false;
      continue;
    }
    if (line.find("ERROR") != std::string::npos || line.find("Error") != std::string::npos ||
        line.find("Dangerous") != std::string::npos) {
      if (!out.empty()) out += '\n';
      out += line;
      reason_follows = line.back() == ':';
    }
  }
  if (out.empty()) {
    out = err;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  }
  return out;
}

// The disk is full (ENOSPC) or the user's quota spent (EDQUOT). Told by the
// number the engine puts before the system's text ("errno=28 : ..."): the
// text is in the user's language.
bool ReportsNoRoom(std::string_view message) {
  constexpr std::string_view kErrno = "errno=";
  for (size_t at = message.find(kErrno); at != std::string_view::npos; at = message.find(kErrno, at + 1)) {
    const char* first = message.data() + at + kErrno.size();
    const char* last = message.data() + message.size();
    int number = 0;
    const auto [end, ec] = std::from_chars(first, last, number);
    if (ec != std::errc() || (end != last && *end >= '0' && *end <= '9')) continue;
    if (number == ENOSPC || number == EDQUOT) return true;
  }
  return false;
}

// A started engine.
struct Engine {
  pid_t pid = -1;
  const EngineRun* run = nullptr;
  int out = -1;
  int err = -1;
  std::string progress_text, err_text;
};

// The result of an engine that ended by itself.
ArchiveResult Ended(const Engine& engine, int status, const ExtractOptions& options) {
  if (WIFSIGNALED(status)) return {2, "archive engine ended by signal " + std::to_string(WTERMSIG(status))};
  const int code = WEXITSTATUS(status);
  if (code == 0) {
    // Small archives finish before the engine prints more than "0%".
    if (!engine.run->sink && options.on_progress) options.on_progress(100);
    return {0, ""};
  }
  std::string message = ErrorText(engine.err_text);
  if (message.empty()) message = "archive engine exit code " + std::to_string(code);
  const bool no_room = ReportsNoRoom(message);
  return {code, message, no_room};
}

}  // namespace

RunOutcome RunEngines(const std::vector<EngineRun>& runs, const ExtractOptions& options,
                      const std::vector<int>& passed) {
  RunOutcome outcome;
  const std::filesystem::path program = EnginePath();
  if (!EnginePresent()) {
    outcome.results.assign(runs.size(), {kEngineMissing, "archive engine not found: " + program.string()});
    return outcome;
  }
  std::vector<Engine> engines;
  auto end_all = [&engines](int signal) {
    for (const Engine& e : engines) ::kill(-e.pid, signal);
  };
  for (const EngineRun& run : runs) {
    LaunchSpec spec;
    spec.program = program.string();
    spec.argv.push_back(program.string());
    spec.argv.insert(spec.argv.end(), run.args.begin(), run.args.end());
    // The system's texts in the engine's messages read the same for every user.
    spec.set_environment = {"LC_ALL=C"};
    spec.in = ChildStream::Null();
    spec.out = ChildStream::Pipe();
    spec.err = ChildStream::Pipe();
    spec.passed_fds = passed;
    // A Ctrl-C to our group stops the run; the engine is ended by the stop
    // below, not halfway through a file by the terminal.
    spec.own_process_group = true;
    LaunchedChild child;
    if (int rc = LaunchChild(spec, &child); rc != 0) {
      end_all(SIGKILL);
      for (const Engine& e : engines) {
        ::close(e.out);
        ::close(e.err);
        WaitChild(e.pid);
      }
      outcome.results.assign(runs.size(), {kStartFailed, "cannot start archive engine: " + std::string(strerror(rc))});
      return outcome;
    }
    engines.push_back({child.pid, &run, child.out.Release(), child.err.Release(), {}, {}});
  }

  bool refused = false;  // by a sink
  auto kill_deadline = std::chrono::steady_clock::time_point::max();
  std::vector<char> buf(64 * 1024);
  std::vector<pollfd> fds;
  std::vector<int*> owners;  // the Engine member each polled descriptor is
  for (;;) {
    const bool draining = refused || outcome.stopped;
    auto waits = [draining](const Engine& e) { return !draining && e.run->ready && !e.run->ready(); };
    // Should every open output wait, none does: no engine is left waiting
    // for one that waits itself.
    const bool all_wait = std::all_of(engines.begin(), engines.end(),
                                      [&waits](const Engine& e) { return e.out < 0 || waits(e); });
    fds.clear();
    owners.clear();
    for (Engine& e : engines) {
      if (e.out >= 0 && (all_wait || !waits(e))) {
        fds.push_back({e.out, POLLIN, 0});
        owners.push_back(&e.out);
      }
      if (e.err >= 0) {
        fds.push_back({e.err, POLLIN, 0});
        owners.push_back(&e.err);
      }
    }
    if (fds.empty()) break;
    const int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) break;
    for (size_t i = 0; n > 0 && i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Engine& e = *std::find_if(engines.begin(), engines.end(),
                                [&](const Engine& x) { return &x.out == owners[i] || &x.err == owners[i]; });
      const bool is_out = owners[i] == &e.out;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      const std::string_view data(buf.data(), got > 0 ? static_cast<size_t>(got) : 0);
      if (got <= 0) {
        ::close(fds[i].fd);
        *owners[i] = -1;
      }
      if (!is_out) {
        if (e.err_text.size() < 64 * 1024) e.err_text.append(data);
      } else if (!e.run->sink) {
        e.progress_text.append(data);
        ScanProgress(e.progress_text, options.on_progress);
      } else if (!refused && !outcome.stopped && !e.run->sink(data)) {
        refused = true;
        end_all(SIGKILL);
      }
    }
    if (!outcome.stopped && !refused && options.stop && options.stop()) {
      outcome.stopped = true;
      end_all(SIGTERM);
      kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    if (std::chrono::steady_clock::now() > kill_deadline) {
      end_all(SIGKILL);
      kill_deadline = std::chrono::steady_clock::time_point::max();
    }
  }
  for (Engine& e : engines) {
    if (e.out >= 0) ::close(e.out);
    if (e.err >= 0) ::close(e.err);
    const int status = *WaitChild(e.pid);
    if (outcome.stopped) {
      outcome.results.push_back({kStopped, "extraction stopped"});
    } else if (refused) {
      outcome.results.push_back({kStopped, "engine output refused"});
    } else {
      outcome.results.push_back(Ended(e, status, options));
    }
  }
  return outcome;
}

ArchiveResult RunEngine(const std::vector<std::string>& args, const ExtractOptions& options,
                        const std::vector<int>& passed, const OutputSink& sink) {
  RunOutcome outcome = RunEngines({{args, sink, {}}}, options, passed);
  if (outcome.stopped) return {kStopped, "extraction stopped"};
  return outcome.results.front();
}

}  // namespace platform::archive
