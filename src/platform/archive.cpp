#include "platform/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/archive_engine.h"
#include "platform/unique_fd.h"
#include "platform/volume_info.h"

namespace platform::archive {
namespace {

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
      RunEngine(ListArgs(archive), options, passed, [&reader](std::string_view out) { return reader.Feed(out); });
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
  return RunEngine(ExtractArgs(dest.string(), archive.string(), options), options);
}

ArchiveResult ExtractFrom(const File& archive, int dest_fd, const ExtractOptions& options) {
  if (!archive.IsOpen() || dest_fd < 0) return {kStartFailed, "archive or destination not open"};
  ArchiveContents contents;
  ArchiveResult checked = CheckEntries(PassedPath(0), {archive.fd()}, &contents, options);
  if (!checked.ok()) return checked;
  if (ArchiveResult room = CheckRoom(contents, dest_fd); !room.ok()) return room;
  return RunEngine(ExtractArgs(PassedPath(1), PassedPath(0), options), options, {archive.fd(), dest_fd});
}

ArchiveResult Inspect(const File& archive, ArchiveContents* contents) {
  if (!archive.IsOpen()) return {kStartFailed, "archive not open"};
  return CheckEntries(PassedPath(0), {archive.fd()}, contents);
}

ArchiveResult Test(const std::filesystem::path& archive) {
  return RunEngine({"t", "-bso0", "-bsp0", "-bse2", "-t7z", "--", archive.string()}, {});
}

ArchiveResult Create(const std::filesystem::path& archive, const std::filesystem::path& source_dir,
                     bool store_links) {
  std::vector<std::string> args = {"a", "-t7z", "-bso0", "-bsp0", "-bse2", "-mx=1"};
  if (store_links) args.push_back("-snl");
  args.push_back("--");
  args.push_back(std::filesystem::absolute(archive).string());
  // "dir/." adds the folder's contents without the folder itself.
  args.push_back((source_dir / ".").string());
  return RunEngine(args, {});
}

ArchiveResult CreateFromFiles(const std::filesystem::path& archive, const std::vector<std::filesystem::path>& files) {
  if (files.empty()) return {7, "no files to add"};
  std::vector<std::string> args = {"a", "-t7z", "-bso0", "-bsp0", "-bse2", "-mx=1", "--",
                                   std::filesystem::absolute(archive).string()};
  // Absolute paths: the engine stores each file under its name alone.
  for (const auto& f : files) args.push_back(std::filesystem::absolute(f).string());
  return RunEngine(args, {});
}

}  // namespace platform::archive
