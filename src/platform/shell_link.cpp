/*
 * Encodes a ShellLink into the binary shortcut layout and decodes it back; Save and Load add the
 * mapping from a Windows path to a host file. Encode writes the fixed 76-byte header, then the
 * optional sections in the order the flag bits dictate: link information built by LinkInfo, then
 * length-prefixed UTF-16 strings. Decode walks the same order with one cursor. It uses Reader for
 * bounds-checked little-endian reads and ReadLinkInfoTarget to extract the target, and it skips
 * the sections it does not keep. Each read is checked against the buffer length, so truncated
 * input yields nullopt instead of a read past the end.
 */
#include "platform/shell_link.h"

#include <array>
#include <exception>
#include <filesystem>

#include "platform/file_io.h"
#include "platform/registry_text.h"
#include "platform/safe_open.h"
#include "platform/winpath.h"

namespace platform::shell_link {
namespace {

// The header adds up to 76 bytes: 4 size bytes, 16 class-id bytes, four bytes each for flags and
// attributes, three 8-byte times, four bytes each for file size, icon index and show command, a
// 2-byte hot key and 10 reserved bytes. Decode rejects a file whose first word differs.
constexpr uint32_t kHeaderSize = 0x4C;
// {00021401-0000-0000-C000-000000000046} in its on-disk byte order.
constexpr std::array<uint8_t, 16> kLinkClsid = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// Flag bits of the header word at offset 20. Each set bit means its section is present, and
// sections follow in the bit order below, which is the order Decode must consume them.
constexpr uint32_t kHasLinkTargetIdList = 0x1;
constexpr uint32_t kHasLinkInfo = 0x2;
constexpr uint32_t kHasName = 0x4;
constexpr uint32_t kHasRelativePath = 0x8;
constexpr uint32_t kHasWorkingDir = 0x10;
constexpr uint32_t kHasArguments = 0x20;
constexpr uint32_t kHasIconLocation = 0x40;
constexpr uint32_t kIsUnicode = 0x80;

constexpr uint32_t kFileAttributeArchive = 0x20;
constexpr uint32_t kShowNormal = 1;
constexpr uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr uint32_t kDriveFixed = 3;
// Link information header with the Unicode offsets.
constexpr uint32_t kLinkInfoHeaderSize = 0x24;

// Little-endian, low byte first: Put16(out, 0x1234) appends 0x34 then 0x12, and Put32 does the
// same over four bytes.
void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void PutZeros(std::string& out, size_t n) { out.append(n, '\0'); }

std::string AnsiOf(std::string_view utf8) {
  std::string out;
  for (char16_t c : reg::Utf8ToUtf16(utf8)) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// With terminate it appends a 0 unit, as the Unicode path fields of LinkInfo need; Utf16Bytes("",
// true) is just two zero bytes.
std::string Utf16Bytes(std::string_view utf8, bool terminate) {
  std::string out;
  for (char16_t c : reg::Utf8ToUtf16(utf8)) Put16(out, static_cast<uint16_t>(c));
  if (terminate) Put16(out, 0);
  return out;
}

// A StringData entry: count of UTF-16 units, then the units.
void PutStringData(std::string& out, std::string_view utf8) {
  std::u16string wide = reg::Utf8ToUtf16(utf8);
  // The count field is 16 bits, so longer text is cut to 65535 units instead of letting the count
  // wrap and misframe everything after it.
  if (wide.size() > 0xFFFF) wide.resize(0xFFFF);
  Put16(out, static_cast<uint16_t>(wide.size()));
  for (char16_t c : wide) Put16(out, static_cast<uint16_t>(c));
}

// Every offset in the block is relative to the block's own start. For target "C:\a": 36-byte
// header, 17-byte volume record at 36, ANSI base at 53 (5 bytes), empty ANSI suffix at 58, UTF-16
// base at 59 (10 bytes), UTF-16 suffix at 69 (2 bytes), total 71.
std::string LinkInfo(const std::string& target) {
  std::string volume;
  Put32(volume, 0x11);  // VolumeIDSize: the 16-byte header and an empty label
  Put32(volume, kDriveFixed);
  Put32(volume, 0);     // serial number
  Put32(volume, 0x10);  // label offset
  // This NUL is the empty label that the label offset 0x10 points at, right after the four words.
  volume.push_back('\0');

  std::string base_ansi = AnsiOf(target) + '\0';
  std::string suffix_ansi(1, '\0');
  std::string base_wide = Utf16Bytes(target, true);
  std::string suffix_wide = Utf16Bytes("", true);

  // These offsets must follow the order in which the parts are appended at the end; changing one
  // order without the other misplaces every string for readers.
  uint32_t volume_offset = kLinkInfoHeaderSize;
  uint32_t base_offset = volume_offset + static_cast<uint32_t>(volume.size());
  uint32_t suffix_offset = base_offset + static_cast<uint32_t>(base_ansi.size());
  uint32_t base_wide_offset = suffix_offset + static_cast<uint32_t>(suffix_ansi.size());
  uint32_t suffix_wide_offset = base_wide_offset + static_cast<uint32_t>(base_wide.size());
  uint32_t total = suffix_wide_offset + static_cast<uint32_t>(suffix_wide.size());

  std::string out;
  Put32(out, total);
  Put32(out, kLinkInfoHeaderSize);
  Put32(out, kVolumeIdAndLocalBasePath);
  Put32(out, volume_offset);
  Put32(out, base_offset);
  Put32(out, 0);  // no network location
  Put32(out, suffix_offset);
  Put32(out, base_wide_offset);
  Put32(out, suffix_wide_offset);
  out += volume + base_ansi + suffix_ansi + base_wide + suffix_wide;
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  // Two comparisons instead of at + n <= size, so a huge `at` cannot overflow. Has(size, 0) is
  // true and Has(size + 1, 0) is false.
  bool Has(size_t at, size_t n) const { return at <= bytes_.size() && n <= bytes_.size() - at; }
  // No bounds check of its own; callers establish Has(at, 2) (or Has(at, 4) for U32) first. U32
  // combines two U16 reads little-endian.
  uint16_t U16(size_t at) const {
    return static_cast<uint16_t>(static_cast<uint8_t>(bytes_[at]) | (static_cast<uint8_t>(bytes_[at + 1]) << 8));
  }
  uint32_t U32(size_t at) const { return static_cast<uint32_t>(U16(at)) | (static_cast<uint32_t>(U16(at + 2)) << 16); }
  // NUL-terminated ANSI text at `at` within [at, end); nullopt without NUL.
  std::optional<std::string> Ansi(size_t at, size_t end) const {
    std::string out;
    for (size_t i = at; i < end && i < bytes_.size(); ++i) {
      if (bytes_[i] == '\0') return out;
      out.push_back(bytes_[i]);
    }
    return std::nullopt;
  }
  // Collects units up to a zero unit lying fully within [at, end) and the buffer; a lone trailing
  // byte or a missing terminator gives nullopt.
  std::optional<std::string> Wide(size_t at, size_t end) const {
    std::u16string out;
    for (size_t i = at; i + 1 < end && Has(i, 2); i += 2) {
      char16_t c = static_cast<char16_t>(U16(i));
      if (c == 0) return reg::Utf16ToUtf8(out);
      out.push_back(c);
    }
    return std::nullopt;
  }
  std::string_view bytes() const { return bytes_; }

 private:
  std::string_view bytes_;
};

// The target path of a LinkInfo structure at `at` of `size` bytes.
std::optional<std::string> ReadLinkInfoTarget(const Reader& r, size_t at, uint32_t size) {
  // 0x1C bytes reach through the ANSI suffix offset at 24, the last field the ANSI path reads. The
  // whole block must also lie inside the buffer.
  if (size < 0x1C || !r.Has(at, size)) return std::nullopt;
  size_t end = at + size;
  uint32_t header = r.U32(at + 4);
  uint32_t flags = r.U32(at + 8);
  // A block without a local base path, for instance one with only a network location, yields an
  // empty target rather than a failure.
  if (!(flags & kVolumeIdAndLocalBasePath)) return std::string();
  // The Unicode offsets at 28 and 32 exist only when the header is at least 0x24 bytes. If either
  // Unicode string is unterminated, the ANSI copies are tried instead.
  if (header >= kLinkInfoHeaderSize && header <= size) {
    auto base = r.Wide(at + r.U32(at + 28), end);
    auto suffix = r.Wide(at + r.U32(at + 32), end);
    if (base && suffix) return *base + *suffix;
  }
  auto base = r.Ansi(at + r.U32(at + 16), end);
  auto suffix = r.Ansi(at + r.U32(at + 24), end);
  if (!base || !suffix) return std::nullopt;
  return *base + *suffix;
}

}  // namespace

// Only members with content get a flag, so empty ones are left out entirely. No ID list or
// relative path is ever written, and kIsUnicode is always set, so the strings go out as UTF-16.
std::string Encode(const ShellLink& link) {
  uint32_t flags = kIsUnicode;
  if (!link.target.empty()) flags |= kHasLinkInfo;
  if (!link.description.empty()) flags |= kHasName;
  if (!link.working_directory.empty()) flags |= kHasWorkingDir;
  if (!link.arguments.empty()) flags |= kHasArguments;
  if (!link.icon_location.empty()) flags |= kHasIconLocation;

  std::string out;
  Put32(out, kHeaderSize);
  out.append(reinterpret_cast<const char*>(kLinkClsid.data()), kLinkClsid.size());
  Put32(out, flags);
  Put32(out, kFileAttributeArchive);
  PutZeros(out, 24);  // creation, access and write times
  Put32(out, 0);      // file size
  // A negative index is stored as its two's-complement bits; Decode's cast back restores it, so -1
  // round-trips through 0xFFFFFFFF.
  Put32(out, static_cast<uint32_t>(link.icon_index));
  Put32(out, kShowNormal);
  Put16(out, 0);     // hot key
  PutZeros(out, 10);  // reserved

  // Sections are appended in flag-bit order, the same order Decode reads them.
  if (flags & kHasLinkInfo) out += LinkInfo(link.target);
  if (flags & kHasName) PutStringData(out, link.description);
  if (flags & kHasWorkingDir) PutStringData(out, link.working_directory);
  if (flags & kHasArguments) PutStringData(out, link.arguments);
  if (flags & kHasIconLocation) PutStringData(out, link.icon_location);
  Put32(out, 0);  // terminal block
  return out;
}

std::optional<ShellLink> Decode(std::string_view bytes) {
  Reader r(bytes);
  // Size and class id are checked before any other header field, so all 76 header bytes are known
  // to be present afterwards.
  if (!r.Has(0, kHeaderSize) || r.U32(0) != kHeaderSize) return std::nullopt;
  if (bytes.substr(4, 16) != std::string_view(reinterpret_cast<const char*>(kLinkClsid.data()), kLinkClsid.size())) {
    return std::nullopt;
  }
  uint32_t flags = r.U32(20);
  ShellLink link;
  // The icon index sits at 56, after size, class id, flags, attributes, the three times and the
  // file size.
  link.icon_index = static_cast<int32_t>(r.U32(56));
  size_t at = kHeaderSize;
  if (flags & kHasLinkTargetIdList) {
    if (!r.Has(at, 2)) return std::nullopt;
    // The ID list is skipped unread; its 16-bit size excludes the size field itself, hence the
    // extra 2. An oversized value is caught by the next Has check, not here.
    at += 2 + r.U16(at);
  }
  if (flags & kHasLinkInfo) {
    if (!r.Has(at, 4)) return std::nullopt;
    uint32_t size = r.U32(at);
    auto target = ReadLinkInfoTarget(r, at, size);
    if (!target) return std::nullopt;
    link.target = *target;
    // ReadLinkInfoTarget has already verified that `size` bytes lie in the buffer, so the cursor
    // stays within bounds.
    at += size;
  }
  const bool unicode = flags & kIsUnicode;
  // Reads one StringData at the shared cursor and advances it; a null target only skips the
  // string. Counts are in characters, so Unicode files need twice as many bytes.
  auto read_string = [&](std::string* into) -> bool {
    if (!r.Has(at, 2)) return false;
    size_t count = r.U16(at);
    size_t length = unicode ? count * 2 : count;
    if (!r.Has(at + 2, length)) return false;
    if (unicode) {
      std::u16string wide;
      for (size_t i = 0; i < count; ++i) wide.push_back(static_cast<char16_t>(r.U16(at + 2 + 2 * i)));
      if (into) *into = reg::Utf16ToUtf8(wide);
    } else if (into) {
      *into = std::string(bytes.substr(at + 2, length));
    }
    at += 2 + length;
    return true;
  };
  // The strings must be consumed in this fixed order, relative path included, or every later
  // string starts at the wrong offset.
  if ((flags & kHasName) && !read_string(&link.description)) return std::nullopt;
  if ((flags & kHasRelativePath) && !read_string(nullptr)) return std::nullopt;
  if ((flags & kHasWorkingDir) && !read_string(&link.working_directory)) return std::nullopt;
  if ((flags & kHasArguments) && !read_string(&link.arguments)) return std::nullopt;
  if ((flags & kHasIconLocation) && !read_string(&link.icon_location)) return std::nullopt;
  return link;
}

// A path with no host mapping returns false before anything is encoded.
bool Save(const std::string& windows_path, const ShellLink& link) {
  auto host = winpath::ToHost(windows_path);
  if (!host) return false;
  return WriteFileAtomically(*host, Encode(link));
}

std::optional<ShellLink> Load(const std::string& windows_path) {
  auto host = winpath::ToHost(windows_path);
  if (!host) return std::nullopt;
  // Far more than any shortcut holds.
  constexpr size_t kLongestLink = 1024 * 1024;
  std::error_code why;
  std::optional<std::string> bytes = ReadRegularFile(*host, kLongestLink, &why);
  // Also rejects a result longer than the limit.
  if (!bytes || bytes->size() > kLongestLink) return std::nullopt;
  // Any std::exception thrown inside Decode becomes nullopt instead of leaving Load.
  try {
    return Decode(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace platform::shell_link
