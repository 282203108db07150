#include "platform/archive.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <utility>
#include <vector>

#include "platform/child_launch.h"

namespace platform::archive {
namespace {

struct RunOutput {
  int exit_code = 0;
  std::string err_text;
};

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

// Runs the engine. With `captured_out` its standard output is kept there,
// at most `captured_limit` bytes (the rest is read and dropped).
ArchiveResult Run(const std::vector<std::string>& args, const ExtractOptions& options,
                  std::string* captured_out = nullptr, const std::vector<int>& passed = {},
                  size_t captured_limit = std::string::npos) {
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
        if (captured_out) {
          const size_t room = captured_limit - std::min(captured_limit, captured_out->size());
          captured_out->append(buf, std::min(room, static_cast<size_t>(got)));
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
  if (WIFSIGNALED(status)) return {2, "archive engine ended by signal " + std::to_string(WTERMSIG(status))};
  int code = WEXITSTATUS(status);
  if (code == 0) {
    // Small archives finish before the engine prints more than "0%".
    if (options.on_progress) options.on_progress(100);
    return {0, ""};
  }
  std::string message = ErrorText(err_text);
  if (message.empty()) message = "archive engine exit code " + std::to_string(code);
  return {code, message};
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
void ReadAttributes(const std::string& text, Entry* entry) {
  std::istringstream in(text);
  std::string word;
  bool first = true;
  while (in >> word) {
    if (word.size() == 10 && word[0] == 'l' && word.find_first_not_of("rwxsStT-", 1) == std::string::npos) {
      entry->link = true;
    } else if (first && word.find('L') != std::string::npos && word.find_first_not_of("RHS8DAdNTsLCOIEV") ==
                                                                     std::string::npos) {
      entry->windows_link = true;
    }
    first = false;
  }
}

std::vector<Entry> ParseListing(const std::string& listing) {
  std::vector<Entry> entries;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("Path = ", 0) == 0) {
      entries.push_back({line.substr(7)});
    } else if (entries.empty()) {
      continue;
    } else if (line.rfind("Size = ", 0) == 0) {
      entries.back().size = std::strtoull(line.c_str() + 7, nullptr, 10);
    } else if (line.rfind("Attributes = ", 0) == 0) {
      ReadAttributes(line.substr(13), &entries.back());
    }
  }
  return entries;
}

// Entry text for a message: control characters shown as '?', long texts cut.
std::string Shown(const std::string& text) {
  std::string out = text.substr(0, 256);
  for (auto& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return out;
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

// Reads the targets of the named link entries: the data of each, which the
// engine writes to standard output in archive order.
ArchiveResult ReadLinkTargets(const std::string& archive, const std::vector<int>& passed,
                              const std::vector<Entry>& entries, std::vector<std::pair<std::string, std::string>>* links) {
  // Names on one command line each time, well below the system's limit.
  constexpr size_t kArgBytes = 64 * 1024;
  std::vector<std::string> names;
  for (const auto& e : entries) {
    if (e.link) names.push_back(e.path);
  }
  for (size_t next = 0; next < names.size();) {
    std::vector<std::string> args = {"x", "-so", "-spd", "-bsp0", "-bse2", "-t7z", "--", archive};
    std::set<std::string> asked;
    for (size_t bytes = 0; next < names.size() && (asked.empty() || bytes < kArgBytes); ++next) {
      bytes += names[next].size() + 1;
      asked.insert(names[next]);
      args.push_back(names[next]);
    }
    // What the engine writes for these names: every entry of that name (a
    // link is not a folder, so nothing below it counts).
    std::vector<const Entry*> written;
    uint64_t total = 0;
    for (const auto& e : entries) {
      if (!asked.count(e.path)) continue;
      written.push_back(&e);
      total += e.size;
    }
    std::string data;
    ArchiveResult read = Run(args, {}, &data, passed, static_cast<size_t>(total) + 1);
    if (!read.ok()) return read;
    if (data.size() != total) return {2, "ERROR: Dangerous link path refused: link targets unreadable"};
    size_t at = 0;
    for (const Entry* e : written) {
      if (e->link) links->emplace_back(e->path, data.substr(at, static_cast<size_t>(e->size)));
      at += static_cast<size_t>(e->size);
    }
  }
  return {0, ""};
}

// Lists the entries and refuses an archive with one that would leave the
// destination, so nothing of it is written at all: an entry path that
// leaves it, a link that could lead out, or a Windows link (whose target we
// cannot read).
ArchiveResult CheckEntryPaths(const std::string& archive, const std::vector<int>& passed = {}) {
  std::string listing;
  ArchiveResult listed = Run({"l", "-slt", "-ba", "-bso1", "-bse2", "-t7z", "--", archive}, {}, &listing, passed);
  if (!listed.ok()) return listed;
  const std::vector<Entry> entries = ParseListing(listing);
  bool links = false;
  for (const auto& e : entries) {
    if (EscapesFolder(e.path)) return {2, "ERROR: Dangerous path refused: " + Shown(e.path)};
    if (e.windows_link) return {2, "ERROR: Dangerous link path refused: " + Shown(e.path) + " is a Windows link"};
    if (e.link && e.size > kMaxLinkTarget) {
      return {2, "ERROR: Dangerous link path refused: " + Shown(e.path) + " has an overlong target"};
    }
    links |= e.link;
  }
  if (!links) return {0, ""};
  std::vector<std::pair<std::string, std::string>> targets;  // entry, target
  if (ArchiveResult read = ReadLinkTargets(archive, passed, entries, &targets); !read.ok()) return read;
  for (const auto& [path, target] : targets) {
    if (LinkLeadsOut(target)) return {2, "ERROR: Dangerous link path refused: " + Shown(path) + " -> " + Shown(target)};
  }
  return {0, ""};
}

}  // namespace

std::filesystem::path EnginePath() {
  if (const char* env = std::getenv("VELMARS_7ZZ"); env && *env) return env;
  return "/usr/bin/7zz";
}

bool EnginePresent() { return ::access(EnginePath().c_str(), X_OK) == 0; }

ArchiveResult Extract(const std::filesystem::path& archive, const std::filesystem::path& dest,
                      const ExtractOptions& options) {
  ArchiveResult checked = CheckEntryPaths(archive.string());
  if (!checked.ok()) return checked;
  std::error_code ec;
  std::filesystem::create_directories(dest, ec);
  return Run(ExtractArgs(dest.string(), archive.string(), options), options);
}

ArchiveResult ExtractFrom(const File& archive, int dest_fd, const ExtractOptions& options) {
  if (!archive.IsOpen() || dest_fd < 0) return {kStartFailed, "archive or destination not open"};
  ArchiveResult checked = CheckEntryPaths(PassedPath(0), {archive.fd()});
  if (!checked.ok()) return checked;
  return Run(ExtractArgs(PassedPath(1), PassedPath(0), options), options, nullptr, {archive.fd(), dest_fd});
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
