#include "platform/archive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_launch.h"
#include "platform/unique_fd.h"
#include "platform/volume_info.h"

namespace platform::archive {
namespace {

// What the engine writes to standard output, as it arrives; an empty view
// once its output has ended.
using OutputSink = std::function<bool(std::string_view)>;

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

// Descriptors of ours that the engine gets as 3, 4, ...: it opens them as
// "/dev/fd/<n>", the very file and folder we hold, whatever their paths
// name by then.
std::string PassedPath(size_t index) { return "/dev/fd/" + std::to_string(3 + index); }

// -y: overwrite without asking; -bso0: no messages; -bsp1: progress to
// stdout, only when someone follows it (the engine then has no progress to
// keep up); -bse2: errors to stderr. No -snld: dangerous links stay refused.
std::vector<std::string> ExtractArgs(const std::string& dest, const std::string& archive,
                                     const ExtractOptions& options) {
  return {"x", "-y", "-bso0", options.on_progress ? "-bsp1" : "-bsp0", "-bse2", "-t7z", "-o" + dest, "--", archive};
}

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
  bool stopped = false;  // by the options' stop: nothing of the results counts
  std::vector<ArchiveResult> results;  // one per engine
};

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

// Runs the engines side by side, each in a process group of its own, and
// reads what they write until all have ended. The stop ends them all
// (SIGTERM, SIGKILL a second later); after it, and after a sink's refusal,
// their output is only drained.
RunOutcome RunEngines(const std::vector<EngineRun>& runs, const ExtractOptions& options,
                      const std::vector<int>& passed = {}) {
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

// Runs one engine. With `sink`, its standard output goes there as it
// arrives; a sink that answers false ends the engine at once (the run then
// returns kStopped, and the sink's owner knows why).
ArchiveResult Run(const std::vector<std::string>& args, const ExtractOptions& options,
                  const std::vector<int>& passed = {}, const OutputSink& sink = {}) {
  RunOutcome outcome = RunEngines({{args, sink, {}}}, options, passed);
  if (outcome.stopped) return {kStopped, "extraction stopped"};
  return outcome.results.front();
}

// An entry path that would leave the destination: absolute, a drive, or
// with a ".." element.
bool EscapesFolder(const std::string& path) {
  if (path.empty()) return false;
  if (path[0] == '/' || path[0] == '\\') return true;
  if (path.size() >= 2 && path[1] == ':') return true;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos) end = path.size();
    if (path.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

// One entry of the engine's technical listing ("-slt").
struct Entry {
  std::string path;
  uint64_t size = 0;
  bool link = false;           // a POSIX symbolic link: its data is the target
  bool windows_link = false;   // a Windows reparse point
};

// "A lrwxrwxrwx": the Windows attribute letters, then the POSIX mode when
// the entry has one. 'L' among the letters is a reparse point.
void ReadAttributes(std::string_view text, Entry* entry) {
  bool first = true;
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(' ');
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    const std::string_view word = text.substr(0, text.find(' '));
    text.remove_prefix(word.size());
    if (word.size() == 10 && word[0] == 'l' && word.find_first_not_of("rwxsStT-", 1) == std::string_view::npos) {
      entry->link = true;
    } else if (first && word.find('L') != std::string_view::npos &&
               word.find_first_not_of("RHS8DAdNTsLCOIEV") == std::string_view::npos) {
      entry->windows_link = true;
    }
    first = false;
  }
}

// Entry text for a message: control characters shown as '?', long texts cut.
std::string Shown(std::string_view text) {
  std::string out(text.substr(0, 256));
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
}

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Longest listing line kept whole. A longer entry path cannot be checked,
// so it refuses the archive; any other long line is a field we do not read.
constexpr size_t kMaxListingLine = 64 * 1024;

// Reads the technical listing as the engine writes it and hands over each
// entry once its fields are in: only the current line and entry are held,
// whatever the number of entries.
class ListingReader {
 public:
  // Answers an entry; anything but success ends the listing with it.
  using EntryCheck = std::function<ArchiveResult(const Entry&)>;
  explicit ListingReader(EntryCheck check) : check_(std::move(check)) {}

  // False once an entry was refused (see result()).
  bool Feed(std::string_view data) {
    while (result_.ok() && !data.empty()) {
      const size_t end = data.find('\n');
      const std::string_view part = data.substr(0, end);
      const size_t room = kMaxListingLine - line_.size();
      line_.append(part.substr(0, room));
      overlong_ |= part.size() > room;
      if (end == std::string_view::npos) break;
      data.remove_prefix(end + 1);
      TakeLine();
    }
    return result_.ok();
  }

  // The end of the listing: its last line and entry.
  const ArchiveResult& End() {
    if (result_.ok() && !line_.empty()) TakeLine();
    if (result_.ok() && open_) Hand();
    return result_;
  }

  const ArchiveResult& result() const { return result_; }

 private:
  void TakeLine() {
    std::string_view line = line_;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (StartsWith(line, "Path = ")) {
      if (open_ && !Hand()) return;
      if (overlong_) {
        result_ = {2, "ERROR: Dangerous path refused: an entry path longer than 64 KiB: " + Shown(line.substr(7))};
      } else {
        entry_ = Entry{std::string(line.substr(7))};
        open_ = true;
      }
    } else if (open_ && !overlong_ && StartsWith(line, "Size = ")) {
      entry_.size = std::strtoull(std::string(line.substr(7)).c_str(), nullptr, 10);
    } else if (open_ && !overlong_ && StartsWith(line, "Attributes = ")) {
      ReadAttributes(line.substr(13), &entry_);
    }
    line_.clear();
    overlong_ = false;
  }

  bool Hand() {
    open_ = false;
    result_ = check_(entry_);
    return result_.ok();
  }

  EntryCheck check_;
  std::string line_;
  bool overlong_ = false;
  Entry entry_;
  bool open_ = false;
  ArchiveResult result_;
};

// The technical listing of every entry, in archive order.
std::vector<std::string> ListArgs(const std::string& archive) {
  return {"l", "-slt", "-ba", "-bso1", "-bse2", "-t7z", "--", archive};
}

// Lists the archive, handing each entry to `check` as it arrives. The result
// is the first refusal, or the engine's failure.
ArchiveResult ListEntries(const std::string& archive, const std::vector<int>& passed, const ExtractOptions& options,
                          ListingReader::EntryCheck check) {
  ListingReader reader(std::move(check));
  ArchiveResult listed =
      Run(ListArgs(archive), options, passed, [&reader](std::string_view out) { return reader.Feed(out); });
  if (!reader.result().ok()) return reader.result();
  if (!listed.ok()) return listed;
  return reader.End();
}

constexpr size_t kMaxLinkTarget = 4096;  // PATH_MAX: no longer link can be made

// A link target that could lead out of the destination: absolute, or with
// a ".." element anywhere. Without "..", every link only leads down from its
// own folder, through any other link of the archive too. (The engine itself
// refuses links with "..", but only once it reaches them, after writing
// what came before.)
bool LinkLeadsOut(const std::string& target) {
  return target.empty() || target.find('\0') != std::string::npos || EscapesFolder(target);
}

ArchiveResult LinkRefused(std::string_view path, std::string_view target) {
  return {2, "ERROR: Dangerous link path refused: " + Shown(path) + " -> " + Shown(target)};
}

ArchiveResult Accepted() { return {0, ""}; }

// A refused entry: a path that would leave the destination, a Windows link
// (whose target we cannot read), a link target longer than any can be.
ArchiveResult CheckEntry(const Entry& e) {
  if (EscapesFolder(e.path)) return {2, "ERROR: Dangerous path refused: " + Shown(e.path)};
  if (e.windows_link) return {2, "ERROR: Dangerous link path refused: " + Shown(e.path) + " is a Windows link"};
  if (e.link && e.size > kMaxLinkTarget) {
    return {2, "ERROR: Dangerous link path refused: " + Shown(e.path) + " has an overlong target"};
  }
  return Accepted();
}

// Pairs what the engine writes for the whole archive ("x -so": the data of
// every entry in archive order, a link's data being its target) with the
// listing that a second engine writes beside it, and checks each link's
// target as it completes. The listing is read only as far ahead of the data
// as a bounded queue of parts; the data waits for the listing. So one
// listing and one pass over the data check every link, whatever their
// number, holding a bounded amount.
class TargetCheck {
 public:
  // An entry of the listing.
  ArchiveResult Listed(const Entry& e) {
    if (ArchiveResult checked = CheckEntry(e); !checked.ok()) return checked;
    if (e.link) {
      parts_.push_back({e.size, e.path});
      queued_bytes_ += e.path.size();
    } else if (e.size > 0) {
      // Bytes between links are only skipped: one part for them all.
      if (parts_.empty() || parts_.back().link) parts_.push_back({0, {}, false});
      parts_.back().left = e.size > UINT64_MAX - parts_.back().left ? UINT64_MAX : parts_.back().left + e.size;
    }
    Consume({});
    return result_;
  }

  // The listing's end.
  bool ListingEnded() {
    listing_done_ = true;
    Consume({});
    return result_.ok();
  }

  // Output of "x -so"; empty at its end.
  bool Data(std::string_view data) {
    if (data.empty()) data_done_ = true;
    if (pending_.empty()) {
      Consume(data);
    } else {
      pending_.append(data);
      Consume({});
    }
    return result_.ok();
  }

  // The listing is read while the queue has room.
  bool WantsListing() const { return parts_.size() < kMaxParts && queued_bytes_ < kMaxQueuedBytes; }
  // The data is read once the listing says where it belongs.
  bool WantsData() const { return pending_.empty() && (!parts_.empty() || listing_done_); }

  // After both engines ended by themselves.
  const ArchiveResult& End() {
    if (result_.ok() && (!parts_.empty() || !pending_.empty())) result_ = Unreadable();
    return result_;
  }

  const ArchiveResult& result() const { return result_; }

 private:
  struct Part {
    uint64_t left;     // bytes of it still to come
    std::string path;  // the link's
    bool link = true;  // false: skipped bytes
  };

  static constexpr size_t kMaxParts = 4096;
  static constexpr size_t kMaxQueuedBytes = 1 << 20;

  static ArchiveResult Unreadable() { return {2, "ERROR: Dangerous link path refused: link targets unreadable"}; }

  // Takes `data`, after what was pending, along the parts; what no part
  // has been listed for yet stays pending.
  void Consume(std::string_view data) {
    std::string_view in = pending_.empty() ? data : std::string_view(pending_);
    while (result_.ok() && !parts_.empty()) {
      Part& part = parts_.front();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(part.left, in.size()));
      if (part.link) target_.append(in.substr(0, take));
      in.remove_prefix(take);
      part.left -= take;
      if (part.left > 0) break;
      if (part.link && LinkLeadsOut(target_)) {
        result_ = LinkRefused(part.path, target_);
        break;
      }
      target_.clear();
      queued_bytes_ -= part.path.size();
      parts_.pop_front();
    }
    if (pending_.empty()) {
      pending_.assign(in);
    } else {
      pending_.erase(0, pending_.size() - in.size());
    }
    if (!result_.ok()) return;
    // Data past every entry listed, or entries listed past the data.
    if ((listing_done_ && parts_.empty() && !pending_.empty()) || (data_done_ && !parts_.empty())) {
      result_ = Unreadable();
    }
  }

  std::deque<Part> parts_;
  size_t queued_bytes_ = 0;
  std::string pending_;
  std::string target_;  // of the front part, at most kMaxLinkTarget
  bool listing_done_ = false;
  bool data_done_ = false;
  ArchiveResult result_;
};

// Reads the targets of the archive's links and refuses one that could lead
// out: the listing and the data of the whole archive, side by side.
ArchiveResult CheckLinkTargets(const std::string& archive, const std::vector<int>& passed,
                               const ExtractOptions& options) {
  TargetCheck check;
  ListingReader reader([&check](const Entry& e) { return check.Listed(e); });
  EngineRun listing{ListArgs(archive),
                    [&](std::string_view out) {
                      if (!out.empty()) return reader.Feed(out);
                      return reader.End().ok() && check.ListingEnded();
                    },
                    [&check] { return check.WantsListing(); }};
  EngineRun data{{"x", "-so", "-bsp0", "-bse2", "-t7z", "--", archive},
                 [&check](std::string_view out) { return check.Data(out); },
                 [&check] { return check.WantsData(); }};
  RunOutcome outcome = RunEngines({listing, data}, options, passed);
  if (outcome.stopped) return {kStopped, "extraction stopped"};
  if (!reader.result().ok()) return reader.result();
  if (!check.result().ok()) return check.result();
  for (const ArchiveResult& ran : outcome.results) {
    if (!ran.ok()) return ran;
  }
  return check.End();
}

// Lists the entries and refuses an archive with one that would leave the
// destination, so nothing of it is written at all; `contents` gets what
// unpacking it writes. The listing is read as it comes, so memory holds one
// entry, not the listing. Only the stop in `options` is used.
ArchiveResult CheckEntries(const std::string& archive, const std::vector<int>& passed, ArchiveContents* contents,
                           const ExtractOptions& options = {}) {
  const ExtractOptions stop_only{{}, options.stop};
  ArchiveContents seen;
  bool links = false;
  ArchiveResult listed = ListEntries(archive, passed, stop_only, [&](const Entry& e) {
    ArchiveResult checked = CheckEntry(e);
    if (!checked.ok()) return checked;
    ++seen.entries;
    seen.bytes = e.size > UINT64_MAX - seen.bytes ? UINT64_MAX : seen.bytes + e.size;
    links |= e.link;
    return checked;
  });
  if (!listed.ok()) return listed;
  if (links) {
    if (ArchiveResult targets = CheckLinkTargets(archive, passed, stop_only); !targets.ok()) return targets;
  }
  if (contents) *contents = seen;
  return Accepted();
}

// Refuses an unpack whose listed size does not fit the free space of the
// destination's file system.
ArchiveResult CheckRoom(const ArchiveContents& contents, int dest_fd) {
  const std::optional<SpaceInfo> space = QuerySpaceAt(dest_fd);
  if (!space || contents.bytes <= space->available) return Accepted();
  return {kNoRoom, "not enough room to unpack: " + std::to_string(contents.bytes) + " bytes unpacked, " +
                       std::to_string(space->available) + " bytes free",
          true};
}

}  // namespace

std::filesystem::path EnginePath() {
  if (const char* env = std::getenv("VELMARS_7ZZ"); env && *env) return env;
  return "/usr/bin/7zz";
}

bool EnginePresent() { return ::access(EnginePath().c_str(), X_OK) == 0; }

ArchiveResult Extract(const std::filesystem::path& archive, const std::filesystem::path& dest,
                      const ExtractOptions& options) {
  ArchiveContents contents;
  ArchiveResult checked = CheckEntries(archive.string(), {}, &contents, options);
  if (!checked.ok()) return checked;
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  const UniqueFd held(::open(dest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (held.valid()) {
    if (ArchiveResult room = CheckRoom(contents, held.get()); !room.ok()) return room;
  }
  return Run(ExtractArgs(dest.string(), archive.string(), options), options);
}

ArchiveResult ExtractFrom(const File& archive, int dest_fd, const ExtractOptions& options) {
  if (!archive.IsOpen() || dest_fd < 0) return {kStartFailed, "archive or destination not open"};
  ArchiveContents contents;
  ArchiveResult checked = CheckEntries(PassedPath(0), {archive.fd()}, &contents, options);
  if (!checked.ok()) return checked;
  if (ArchiveResult room = CheckRoom(contents, dest_fd); !room.ok()) return room;
  return Run(ExtractArgs(PassedPath(1), PassedPath(0), options), options, {archive.fd(), dest_fd});
}

ArchiveResult Inspect(const File& archive, ArchiveContents* contents) {
  if (!archive.IsOpen()) return {kStartFailed, "archive not open"};
  return CheckEntries(PassedPath(0), {archive.fd()}, contents);
}

ArchiveResult Test(const std::filesystem::path& archive) {
  return Run({"t", "-bso0", "-bsp0", "-bse2", "-t7z", "--", archive.string()}, {});
}

ArchiveResult Create(const std::filesystem::path& archive, const std::filesystem::path& source_dir,
                     bool store_links) {
  std::vector<std::string> args = {"a", "-t7z", "-bso0", "-bsp0", "-bse2", "-mx=1"};
  if (store_links) args.push_back("-snl");
  args.push_back("--");
  args.push_back(std::filesystem::absolute(archive).string());
  // "dir/." adds the folder's contents without the folder itself.
  args.push_back((source_dir / ".").string());
  return Run(args, {});
}

ArchiveResult CreateFromFiles(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return {7, "no files to add"};
  std::vector<std::string> args = {"a", "-t7z", "-bso0", "-bsp0", "-bse2", "-mx=1", "--",
                                   std::filesystem::absolute(archive).string()};
  // Absolute paths: the engine stores each file under its name alone.
  for (const auto& f : files) args.push_back(std::filesystem::absolute(f).string());
  return Run(args, {});
}

}  // namespace platform::archive
