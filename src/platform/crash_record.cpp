/*
 * Formats crash facts into display lines, and into a line-based record: title, code, address,
 * module, frame count, one line per frame, "end", then optional "kept" lines. ParseRecord accepts
 * only that exact layout. RecordFile manages per-process files named crash_<pid>[.n].rec, each
 * held under an OFD write lock while its creator lives. Another process lists these files, claims
 * one whose lock it can take, reads it, marks it kept, and removes it. Temporaries older than a
 * given age whose lock is free are deleted.
 */
#include "platform/crash_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sstream>

namespace platform::crash {
namespace {

constexpr std::string_view kRecordTitle = "installer_crash";
constexpr std::string_view kPrefix = "crash_";
constexpr std::string_view kSuffix = ".rec";
constexpr const char* kTemporaryTemplate = ".crash_XXXXXX";

// Clamps frame_count to [0, kMaxFrames], so a count of -2 shows 0 frames and kMaxFrames+5 shows
// kMaxFrames; frame array indexes stay in range.
int FramesShown(const CrashFacts& facts) {
  return facts.frame_count < 0 ? 0 : (facts.frame_count < kMaxFrames ? facts.frame_count : kMaxFrames);
}

// Zero l_start and l_len cover the whole file. The lock lives with the open file description, so
// it holds until that descriptor closes, and F_SETLK fails at once when the lock is taken.
bool LockWhole(int fd) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// Accepts "0x" followed by 1 to 16 lowercase hex digits, so "0x1f" gives 1*16+15 = 31, while
// "0X1F" and "0x" are rejected.
std::optional<uintptr_t> ParseAddress(const std::string& text) {
  if (text.size() < 3 || text.size() > 18 || text.compare(0, 2, "0x") != 0) return std::nullopt;
  uintptr_t value = 0;
  for (size_t i = 2; i < text.size(); ++i) {
    char c = text[i];
    int digit = c >= '0' && c <= '9' ? c - '0' : (c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1);
    if (digit < 0) return std::nullopt;
    value = value << 4 | static_cast<uintptr_t>(digit);
  }
  return value;
}

std::optional<uint64_t> ParseDecimal(const std::string& text, uint64_t max) {
  // At most 10 digits, so the value stays at or below 9999999999 and cannot overflow before the
  // max check; for example, "4294967296" against UINT32_MAX is rejected.
  if (text.empty() || text.size() > 10) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  if (value > max) return std::nullopt;
  return value;
}

// "0x<base> <name>" into a module reference.
bool ParseModule(const std::string& rest, ModuleRef* out) {
  // Splits at the first space, so a name may itself contain spaces. The length test leaves room
  // for the terminator that the memcpy copies.
  size_t space = rest.find(' ');
  if (space == std::string::npos) return false;
  auto base = ParseAddress(rest.substr(0, space));
  std::string name = rest.substr(space + 1);
  if (!base || name.empty() || name.size() >= kModuleNameMax) return false;
  for (char c : name) {
    // Module names are written without control characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  out->base = *base;
  std::memcpy(out->name, name.c_str(), name.size() + 1);
  return true;
}

}  // namespace

int CrashLineCount(const CrashFacts& facts) { return 3 + FramesShown(facts); }

void FormatCrashLine(const CrashFacts& facts, int index, FixedText& out) {
  switch (index) {
    case 0:
      out.Add("Crash detected! Code: 0x").HexUpper(facts.code).Add(", Address: ").Pointer(facts.address);
      return;
    case 1:
      out.Add("Module: ").Add(facts.module.name).Add(" Base: ").Pointer(facts.module.base);
      return;
    case 2:
      // Unlike the record's line, this shows the count before the kMaxFrames cap.
      out.Add("frames ").Decimal(static_cast<uint64_t>(facts.frame_count < 0 ? 0 : facts.frame_count));
      return;
    default: {
      int i = index - 3;
      // An index past the shown frames leaves out unchanged.
      if (i < 0 || i >= FramesShown(facts)) return;
      out.Add('[').Decimal(static_cast<uint64_t>(i)).Add("] ").Add(facts.frame_modules[i].name).Add(' ');
      out.Pointer(facts.frame_modules[i].base).Add(' ').Pointer(facts.frames[i]);
    }
  }
}

int RecordLineCount(const CrashFacts& facts) { return 6 + FramesShown(facts); }

// With 2 frames, indexes 0 to 4 give the header, 5 and 6 give the frames, and 7 or any higher
// index gives "end". Every line ends in a newline.
void FormatRecordLine(const CrashFacts& facts, int index, FixedText& out) {
  int frames = FramesShown(facts);
  if (index == 0) {
    out.Add(kRecordTitle);
  } else if (index == 1) {
    // The code is decimal here because ParseRecord reads it as decimal; the display line shows it
    // in hex.
    out.Add("code ").Decimal(facts.code);
  } else if (index == 2) {
    out.Add("address ").Pointer(facts.address);
  } else if (index == 3) {
    out.Add("module ").Pointer(facts.module.base).Add(' ').Add(facts.module.name);
  } else if (index == 4) {
    out.Add("frames ").Decimal(static_cast<uint64_t>(frames));
  } else if (index - 5 < frames) {
    int i = index - 5;
    out.Add("frame ").Decimal(static_cast<uint64_t>(i)).Add(' ').Pointer(facts.frames[i]).Add(' ');
    out.Pointer(facts.frame_modules[i].base).Add(' ').Add(facts.frame_modules[i].name);
  } else {
    out.Add("end");
  }
  out.Add('\n');
}

void FormatKeptLine(int event, FixedText& out) { out.Add("kept ").Decimal(static_cast<uint64_t>(event)).Add('\n'); }

std::optional<ParsedRecord> ParseRecord(const std::string& text) {
  // Requiring a final newline rejects a record whose last line is cut short.
  if (text.size() > kMaxRecordBytes || text.empty() || text.back() != '\n') return std::nullopt;
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ParsedRecord record;
  CrashFacts& facts = record.facts;
  size_t at = 0;
  // Matches "key value" lines strictly in order and advances only on a match. The value after the
  // space may be empty.
  auto next = [&](std::string_view key, std::string* rest) {
    if (at >= lines.size()) return false;
    const std::string& line = lines[at];
    if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != ' ') return false;
    *rest = line.substr(key.size() + 1);
    ++at;
    return true;
  };
  std::string rest;
  if (lines.empty() || lines[at++] != kRecordTitle) return std::nullopt;
  auto code = next("code", &rest) ? ParseDecimal(rest, UINT32_MAX) : std::nullopt;
  if (!code) return std::nullopt;
  facts.code = static_cast<uint32_t>(*code);
  auto address = next("address", &rest) ? ParseAddress(rest) : std::nullopt;
  if (!address) return std::nullopt;
  facts.address = *address;
  if (!next("module", &rest) || !ParseModule(rest, &facts.module)) return std::nullopt;
  auto frames = next("frames", &rest) ? ParseDecimal(rest, kMaxFrames) : std::nullopt;
  if (!frames) return std::nullopt;
  facts.frame_count = static_cast<int>(*frames);
  // Frame i must carry the index i. For "frame 0 0x400 0x1000 app", rest becomes "0x400 0x1000
  // app", giving frame 0x400, base 0x1000 and name app.
  for (int i = 0; i < facts.frame_count; ++i) {
    if (!next("frame", &rest)) return std::nullopt;
    std::string expected = std::to_string(i) + " ";
    if (rest.compare(0, expected.size(), expected) != 0) return std::nullopt;
    rest.erase(0, expected.size());
    size_t space = rest.find(' ');
    if (space == std::string::npos) return std::nullopt;
    auto frame = ParseAddress(rest.substr(0, space));
    if (!frame || !ParseModule(rest.substr(space + 1), &facts.frame_modules[i])) return std::nullopt;
    facts.frames[i] = *frame;
  }
  if (at >= lines.size() || lines[at++] != "end") return std::nullopt;
  // After "end" only "kept 0" and "kept 1" are accepted, repeats included; any other line rejects
  // the whole record.
  for (; at < lines.size(); ++at) {
    if (lines[at] == "kept 0") {
      record.kept[0] = true;
    } else if (lines[at] == "kept 1") {
      record.kept[1] = true;
    } else {
      return std::nullopt;
    }
  }
  return record;
}

RecordFile::~RecordFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<RecordFile> RecordFile::CreateOwn(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Made and locked under a name no reader lists, then renamed into place:
  // a record under its own name is always locked while its process lives,
  // so no other process takes it for a dead one's.
  std::string temporary = (folder / kTemporaryTemplate).string();
  // mkostemp creates the file exclusively under a unique name. O_APPEND makes every later write
  // land at the end.
  int fd = ::mkostemp(temporary.data(), O_APPEND | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // Mode 0600 matches what ClaimLeftOver demands before it trusts a record.
  if (::fchmod(fd, 0600) != 0 || !LockWhole(fd)) {
    ::close(fd);
    ::unlink(temporary.c_str());
    return nullptr;
  }
  std::string stem = std::string(kPrefix) + std::to_string(::getpid());
  // A name taken by a record of an earlier process with the same id is left
  // for the next run to deliver.
  for (int n = 0; n < 100; ++n) {
    // Tries crash_<pid>.rec, then crash_<pid>.1.rec up to .99.rec; for pid 4242 and n=2 that is
    // crash_4242.2.rec.
    std::filesystem::path path = folder / (stem + (n ? "." + std::to_string(n) : "") + std::string(kSuffix));
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting. The lock stays on the same open
    // file description across the rename.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) {
      return std::unique_ptr<RecordFile>(new RecordFile(path, fd));
    }
    if (errno != EEXIST) break;
  }
  ::close(fd);
  ::unlink(temporary.c_str());
  return nullptr;
}

RecordFile::Claim RecordFile::ClaimLeftOver(const std::filesystem::path& path, std::unique_ptr<RecordFile>* out) {
  // O_NOFOLLOW refuses a symlink, and O_NONBLOCK keeps the open from waiting on a FIFO.
  int fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Claim::kGone : Claim::kUntrusted;
  // Wrapping the descriptor at once means every early return below closes it.
  std::unique_ptr<RecordFile> file(new RecordFile(path, fd));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0777) != 0600) {
    return Claim::kUntrusted;
  }
  // The size is checked before locking, so an oversized record is reported without being claimed.
  if (st.st_size > static_cast<off_t>(kMaxRecordBytes)) return Claim::kTooLarge;
  // The lock fails while the creating process, or another claimer, still holds it.
  if (!LockWhole(fd)) return Claim::kLive;
  // Delivered and removed by another process between our open and our lock.
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) return Claim::kGone;
  *out = std::move(file);
  return Claim::kClaimed;
}

int RecordFile::RemoveAbandonedTemporaries(const std::filesystem::path& folder, std::chrono::seconds min_age) {
  // The prefix is the template up to its first X. Matching names have that prefix and the
  // template's exact length.
  const std::string_view prefix(kTemporaryTemplate, std::string_view(kTemporaryTemplate).find('X'));
  const std::time_t now = std::time(nullptr);
  int removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != std::string_view(kTemporaryTemplate).size() || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    int fd = ::open(it->path().c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    const bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    // A live creation holds its write lock; a read lock of ours fails then.
    if (ours && now - st.st_mtim.tv_sec >= min_age.count() && ::fcntl(fd, F_OFD_SETLK, &lock) == 0 &&
        ::unlink(it->path().c_str()) == 0) {
      ++removed;
    }
    ::close(fd);
  }
  return removed;
}

std::vector<std::filesystem::path> RecordFile::List(const std::filesystem::path& folder,
                                                    const std::filesystem::path& except) {
  std::vector<std::filesystem::path> found;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The name must be longer than prefix plus suffix, so "crash_.rec" is not listed. except lets
    // a process skip its own record.
    if (name.size() <= kPrefix.size() + kSuffix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 ||
        name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0) {
      continue;
    }
    if (it->path() == except) continue;
    found.push_back(it->path());
  }
  return found;
}

// pread always reads from offset 0, whatever the file offset is. Reading stops once the text
// passes kMaxRecordBytes, at most one buffer over, and ParseRecord then rejects the result.
std::string RecordFile::Read() const {
  std::string text;
  char buf[4096];
  for (off_t at = 0; text.size() <= kMaxRecordBytes;) {
    ssize_t n = ::pread(fd_, buf, sizeof(buf), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

// O_APPEND places the line after "end", where ParseRecord looks for kept lines.
bool RecordFile::MarkKept(int event) {
  FixedText line;
  FormatKeptLine(event, line);
  return WriteAll(fd_, line.view());
}

// Removes only the name. The lock lasts until the descriptor closes, and a claimer that opened the
// file earlier sees a link count of 0 and reports it gone.
bool RecordFile::Remove() { return ::unlink(path_.c_str()) == 0; }

}  // namespace platform::crash
