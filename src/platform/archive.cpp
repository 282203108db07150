#include "platform/archive.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/child_launch.h"
#include "platform/unique_fd.h"
#include "platform/volume_info.h"

namespace platform::archive {
namespace {

// What the engine writes to standard output, as it arrives.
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

// Runs the engine. With `sink`, its standard output goes there as it
// arrives; a sink that answers false ends the engine at once (the run then
// returns kStopped, and the sink's owner knows why).
ArchiveResult Run(const std::vector<std::string>& args, const ExtractOptions& options,
                  const std::vector<int>& passed = {}, const OutputSink& sink = {}) {
  std::filesystem::path engine = EnginePath();
  if (!EnginePresent()) return {kEngineMissing, "archive engine not found: " + engine.string()};
  LaunchSpec spec;
  spec.program = engine.string();
  spec.argv.push_back(engine.string());
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.in = ChildStream::Null();
  spec.out = ChildStream::Pipe();
  spec.err = ChildStream::Pipe();
  spec.passed_fds = passed;
  // A Ctrl-C to our group stops the run; the engine is ended by the stop
  // below, not halfway through a file by the terminal.
  spec.own_process_group = true;
  LaunchedChild child;
  if (int rc = LaunchChild(spec, &child); rc != 0) {
    return {kStartFailed, "cannot start archive engine: " + std::string(strerror(rc))};
  }
  const pid_t pid = child.pid;
  const int out_fd = child.out.get();

  std::string progress_text, err_text;
  bool stopped = false;
  bool refused = false;  // by the sink
  auto kill_deadline = std::chrono::steady_clock::time_point::max();
  pollfd fds[2] = {{child.out.Release(), POLLIN, 0}, {child.err.Release(), POLLIN, 0}};
  int open_fds = 2;
  while (open_fds > 0) {
    int n = ::poll(fds, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (auto& fd : fds) {
      if (fd.fd < 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = ::read(fd.fd, buf, sizeof(buf));
      if (got <= 0) {
        ::close(fd.fd);
        fd.fd = -1;
        --open_fds;
        continue;
      }
      if (fd.fd == out_fd) {
        if (sink) {
          if (!refused && !sink(std::string_view(buf, static_cast<size_t>(got)))) {
            refused = true;
            ::kill(-pid, SIGKILL);
          }
        } else {
          progress_text.append(buf, static_cast<size_t>(got));
          ScanProgress(progress_text, options.on_progress);
        }
      } else if (err_text.size() < 64 * 1024) {
        err_text.append(buf, static_cast<size_t>(got));
      }
    }
    if (!stopped && options.stop && options.stop()) {
      stopped = true;
      ::kill(-pid, SIGTERM);
      kill_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
    if (stopped && std::chrono::steady_clock::now() > kill_deadline) {
      ::kill(-pid, SIGKILL);
      kill_deadline = std::chrono::steady_clock::time_point::max();
    }
  }
  for (auto& fd : fds) {
    if (fd.fd >= 0) ::close(fd.fd);
  }
  const int status = *WaitChild(pid);
  if (stopped) return {kStopped, "extraction stopped"};
  if (refused) return {kStopped, "engine output refused"};
  if (WIFSIGNALED(status)) return {2, "archive engine ended by signal " + std::to_string(WTERMSIG(status))};
  int code = WEXITSTATUS(status);
  if (code == 0) {
    // Small archives finish before the engine prints more than "0%".
    if (options.on_progress) options.on_progress(100);
    return {0, ""};
  }
  std::string message = ErrorText(err_text);
  if (message.empty()) message = "archive engine exit code " + std::to_string(code);
  // ENOSPC and EDQUOT, as the engine reports them.
  const bool no_room = message.find("No space left on device") != std::string::npos ||
                       message.find("Disk quota exceeded") != std::string::npos;
  return {code, message, no_room};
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

// Lists the archive, handing each entry to `check` as it arrives. The result
// is the first refusal, or the engine's failure.
ArchiveResult ListEntries(const std::string& archive, const std::vector<int>& passed,
                          ListingReader::EntryCheck check) {
  ListingReader reader(std::move(check));
  ArchiveResult listed = Run({"l", "-slt", "-ba", "-bso1", "-bse2", "-t7z", "--", archive}, {}, passed,
                             [&reader](std::string_view out) { return reader.Feed(out); });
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

// The names of link entries the engine is asked for at once: on one command
// line, well below the system's limit. Link entries are taken in archive
// order, from the `skip`th on, so that a batch at a time is held.
struct LinkBatch {
  static constexpr size_t kArgBytes = 64 * 1024;
  uint64_t skip = 0;
  uint64_t seen = 0;   // link entries listed so far
  uint64_t taken = 0;  // of them, those in the batch
  std::set<std::string> names;
  size_t bytes = 0;
  bool more = false;  // link entries past the batch

  void Offer(const Entry& e) {
    if (!e.link || seen++ < skip || more) return;
    if (!names.count(e.path) && !names.empty() && bytes + e.path.size() + 1 > kArgBytes) {
      more = true;
      return;
    }
    if (names.insert(e.path).second) bytes += e.path.size() + 1;
    ++taken;
  }
};

// The parts of what the engine writes for a batch's names: the data of every
// entry of those names in archive order (a link is not a folder, so nothing
// below it counts). A link's part is its target; the parts between links
// are only counted.
struct DataPart {
  uint64_t size = 0;
  const std::string* link = nullptr;  // the link entry's path; null: skipped bytes
};

// More entries sharing the names of a batch's links than any package has:
// their parts would be held without end.
constexpr size_t kMaxDataParts = 65536;

ArchiveResult PartsOfBatch(const std::string& archive, const std::vector<int>& passed, const LinkBatch& batch,
                           std::vector<DataPart>* parts) {
  return ListEntries(archive, passed, [&](const Entry& e) -> ArchiveResult {
    auto name = batch.names.find(e.path);
    if (name == batch.names.end()) return Accepted();
    if (!e.link && !parts->empty() && parts->back().link == nullptr) {
      parts->back().size = e.size > UINT64_MAX - parts->back().size ? UINT64_MAX : parts->back().size + e.size;
      return Accepted();
    }
    if (parts->size() == kMaxDataParts) {
      return {2, "ERROR: Dangerous link path refused: too many entries named as links, " + Shown(e.path)};
    }
    parts->push_back({e.size, e.link ? &*name : nullptr});
    return Accepted();
  });
}

// Walks what the engine writes for a batch along its parts, checking each
// link's target as it completes; only one target is held at a time.
class TargetReader {
 public:
  explicit TargetReader(const std::vector<DataPart>& parts) : parts_(parts) { Settle(); }

  bool Feed(std::string_view data) {
    while (result_.ok() && !data.empty()) {
      if (next_ == parts_.size()) {
        result_ = Unreadable();
        break;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(left_, data.size()));
      if (parts_[next_].link) target_.append(data.substr(0, take));
      data.remove_prefix(take);
      left_ -= take;
      Settle();
    }
    return result_.ok();
  }

  const ArchiveResult& End() {
    if (result_.ok() && next_ != parts_.size()) result_ = Unreadable();
    return result_;
  }

 private:
  static ArchiveResult Unreadable() { return {2, "ERROR: Dangerous link path refused: link targets unreadable"}; }

  // Closes the parts that are complete, empty ones included.
  void Settle() {
    while (result_.ok() && next_ < parts_.size() && left_ == 0) {
      if (started_) {
        if (parts_[next_].link && LinkLeadsOut(target_)) result_ = LinkRefused(*parts_[next_].link, target_);
        target_.clear();
        ++next_;
        started_ = false;
        continue;
      }
      left_ = parts_[next_].size;
      started_ = true;
      if (parts_[next_].link && left_ > kMaxLinkTarget) {
        result_ = {2, "ERROR: Dangerous link path refused: " + Shown(*parts_[next_].link) + " has an overlong target"};
      }
    }
  }

  const std::vector<DataPart>& parts_;
  size_t next_ = 0;
  uint64_t left_ = 0;
  bool started_ = false;
  std::string target_;
  ArchiveResult result_;
};

// Reads the targets of the batch's links (their data, which the engine
// writes to standard output in archive order) and refuses one that could
// lead out.
ArchiveResult CheckLinkBatch(const std::string& archive, const std::vector<int>& passed, const LinkBatch& batch) {
  std::vector<DataPart> parts;
  if (ArchiveResult listed = PartsOfBatch(archive, passed, batch, &parts); !listed.ok()) return listed;
  std::vector<std::string> args = {"x", "-so", "-spd", "-bsp0", "-bse2", "-t7z", "--", archive};
  args.insert(args.end(), batch.names.begin(), batch.names.end());
  TargetReader reader(parts);
  ArchiveResult read = Run(args, {}, passed, [&reader](std::string_view out) { return reader.Feed(out); });
  const ArchiveResult& targets = reader.End();
  return targets.ok() ? read : targets;
}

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

// Lists the entries and refuses an archive with one that would leave the
// destination, so nothing of it is written at all; `contents` gets what
// unpacking it writes. The listing is read as it comes, so memory holds one
// entry and a batch of link names, not the listing.
ArchiveResult CheckEntries(const std::string& archive, const std::vector<int>& passed, ArchiveContents* contents) {
  ArchiveContents seen;
  LinkBatch batch;
  ArchiveResult listed = ListEntries(archive, passed, [&](const Entry& e) {
    ArchiveResult checked = CheckEntry(e);
    if (!checked.ok()) return checked;
    ++seen.entries;
    seen.bytes = e.size > UINT64_MAX - seen.bytes ? UINT64_MAX : seen.bytes + e.size;
    batch.Offer(e);
    return checked;
  });
  if (!listed.ok()) return listed;
  while (!batch.names.empty()) {
    if (ArchiveResult checked = CheckLinkBatch(archive, passed, batch); !checked.ok()) return checked;
    if (!batch.more) break;
    LinkBatch next;
    next.skip = batch.skip + batch.taken;
    if (ArchiveResult relisted = ListEntries(archive, passed, [&next](const Entry& e) {
          next.Offer(e);
          return Accepted();
        });
        !relisted.ok()) {
      return relisted;
    }
    batch = std::move(next);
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
  ArchiveResult checked = CheckEntries(archive.string(), {}, &contents);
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
  ArchiveResult checked = CheckEntries(PassedPath(0), {archive.fd()}, &contents);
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
