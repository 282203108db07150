/*
 * Registry access and text conversion over the platform::reg layer. Values are read and written as
 * raw bytes: strings as UTF-16LE and QWORDs as little-endian. Key and value names are cut at their
 * first zero character, as Windows does. Every read, write and delete first takes an
 * ImpersonationGuard from ImpersonateForRegistry and holds it for the whole call. ANSI conversions
 * go through iconv with the platform's ANSI code page, falling back to an ASCII-only mapping when
 * iconv rejects the page. A tree that cannot be deleted at once is removed child by child.
 */
#include "foundation/registry.h"

#include <iconv.h>

#include <cerrno>

#include "platform/facts.h"
#include "platform/registry_text.h"

namespace reg = platform::reg;

// When false, ImpersonateForRegistry returns a default guard; when true, the guard's marker
// records whether the root is HKEY_CURRENT_USER.
std::atomic<bool> impersonate_console_user{false};

namespace {

// Arguments are read as Windows reads zero-terminated strings.
std::string_view UpToZero(std::string_view text) {
  const size_t zero = text.find('\0');
  return zero == std::string_view::npos ? text : text.substr(0, zero);
}

// Three pages have fixed iconv names; any other becomes "CP" plus its number, e.g. 936 gives
// "CP936", which iconv_open may still reject.
std::string IconvName(unsigned code_page) {
  switch (code_page) {
    case 65001: return "UTF-8";
    case 20127: return "ASCII";
    case 28591: return "ISO-8859-1";
  }
  return "CP" + std::to_string(code_page);
}

// Low byte first for each unit, matching the "UTF-16LE" source encoding handed to iconv.
std::string Utf16LeBytes(std::u16string_view wide) {
  std::string bytes;
  bytes.reserve(wide.size() * 2);
  for (char16_t unit : wide) {
    bytes.push_back(static_cast<char>(unit & 0xFF));
    bytes.push_back(static_cast<char>(unit >> 8));
  }
  return bytes;
}

bool IsHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Tries open, then create, then open again, so a key that appears between the first two steps
// still counts as success.
long OpenOrCreateForWrite(HKEY root, std::string_view key) {
  // HKEY_CLASSES_ROOT opens through the user's classes too, but writes go to
  // the machine's, so the key must exist there.
  if (root == HKEY_CLASSES_ROOT && reg::CreateKey(root, key) == reg::kSuccess) return reg::kSuccess;
  long rc = reg::OpenKey(root, key);
  if (rc == reg::kSuccess) return rc;
  rc = reg::CreateKey(root, key);
  if (rc == reg::kSuccess) return rc;
  return reg::OpenKey(root, key);
}

// Windows reads a value into a caller buffer: more data than fits fails.
bool ReadQword(HKEY root, std::string_view key, std::string_view name, uint64_t* value) {
  const ImpersonationGuard guard = ImpersonateForRegistry(root);
  uint32_t type = 0;
  std::string data;
  if (reg::QueryValue(root, UpToZero(key), UpToZero(name), &type, &data) != reg::kSuccess) return false;
  // A value longer than 8 bytes fails, as an 8-byte buffer would. A shorter QWORD is
  // zero-extended, e.g. bytes 01 02 give 0x0201.
  if (data.size() > 8 || type != reg::kRegQword) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < data.size(); ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(data[i])) << (8 * i);
  *value = v;
  return true;
}

// True for "" and for any run made only of backslashes, e.g. "\\"; such paths would address the
// hive itself.
bool IsHiveRoot(std::string_view key) { return key.find_first_not_of('\\') == std::string_view::npos; }

}  // namespace

// The marker is handed over and cleared in the source, so only one guard holds it.
ImpersonationGuard& ImpersonationGuard::operator=(ImpersonationGuard&& other) noexcept {
  if (this != &other) {
    marker_ = other.marker_;
    other.marker_ = false;
  }
  return *this;
}

// Nothing to revert: no identity is ever taken on this machine.
ImpersonationGuard::~ImpersonationGuard() = default;

ImpersonationGuard ImpersonateForRegistry(HKEY root) {
  if (!impersonate_console_user.load()) return ImpersonationGuard();
  return ImpersonationGuard(root == HKEY_CURRENT_USER);
}

std::u16string Utf8ToWide(std::string_view utf8) {
  if (utf8.empty()) return {};
  return reg::Utf8ToUtf16(utf8);
}

std::string WideToUtf8(std::u16string_view wide) {
  if (wide.empty()) return {};
  return reg::Utf16ToUtf8(wide);
}

std::string WideToAnsi(std::u16string_view wide) {
  if (wide.empty()) return {};
  // The code page is read from the platform facts at each call.
  const unsigned code_page = platform::GetFacts().ansi_code_page;
  iconv_t cd = ::iconv_open(IconvName(code_page).c_str(), "UTF-16LE");
  std::string out;
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    // An unknown code page keeps ASCII and gives the default character for
    // the rest.
    for (size_t i = 0; i < wide.size(); ++i) {
      // A surrogate pair advances to its low half, which is at least 0x80, so the pair yields one
      // '?' instead of two.
      if (IsHighSurrogate(wide[i]) && i + 1 < wide.size() && IsLowSurrogate(wide[i + 1])) ++i;
      out.push_back(wide[i] < 0x80 ? static_cast<char>(wide[i]) : '?');
    }
    return out;
  }
  std::string in = Utf16LeBytes(wide);
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char buffer[1024];
  // Each pass converts into a 1 KB buffer and appends what it produced. E2BIG only means the
  // buffer filled, so the loop converts again.
  while (in_left > 0) {
    char* out_ptr = buffer;
    size_t out_left = sizeof(buffer);
    const size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    out.append(buffer, sizeof(buffer) - out_left);
    // Any result other than (size_t)-1 means all input was consumed, so the loop ends.
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // A character the code page lacks (or a lone surrogate) becomes the
    // default character, one per code point.
    out.push_back('?');
    // Skips the failing code point: two bytes, or four for a surrogate pair. The skip is clamped
    // to what is left so in_left cannot wrap.
    size_t skip = 2;
    if (in_left >= 4) {
      const char16_t first = static_cast<char16_t>(static_cast<uint8_t>(in_ptr[0]) | (static_cast<uint8_t>(in_ptr[1]) << 8));
      const char16_t second = static_cast<char16_t>(static_cast<uint8_t>(in_ptr[2]) | (static_cast<uint8_t>(in_ptr[3]) << 8));
      if (IsHighSurrogate(first) && IsLowSurrogate(second)) skip = 4;
    }
    if (in_left < skip) skip = in_left;
    in_ptr += skip;
    in_left -= skip;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  // Flush a stateful encoding's shift sequence.
  char* out_ptr = buffer;
  size_t out_left = sizeof(buffer);
  ::iconv(cd, nullptr, nullptr, &out_ptr, &out_left);
  out.append(buffer, sizeof(buffer) - out_left);
  ::iconv_close(cd);
  return out;
}

// Empty input gives empty output, since both steps return empty on empty input.
std::string Utf8ToAnsi(std::string_view utf8) { return WideToAnsi(Utf8ToWide(utf8)); }

std::u16string AnsiToWide(std::string_view ansi) {
  if (ansi.empty()) return {};
  std::u16string out;
  iconv_t cd = ::iconv_open("UTF-16LE", IconvName(platform::GetFacts().ansi_code_page).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    for (char c : ansi) out.push_back(static_cast<unsigned char>(c) < 0x80 ? static_cast<char16_t>(c) : u'\uFFFD');
    return out;
  }
  std::string in(ansi);
  char* in_ptr = in.data();
  size_t in_left = in.size();
  char buffer[1024];
  // Rebuilds one UTF-16 unit from each pair of output bytes, low byte first.
  auto take = [&](size_t produced) {
    for (size_t i = 0; i + 1 < produced; i += 2) {
      out.push_back(static_cast<char16_t>(static_cast<uint8_t>(buffer[i]) | (static_cast<uint8_t>(buffer[i + 1]) << 8)));
    }
  };
  while (in_left > 0) {
    char* out_ptr = buffer;
    size_t out_left = sizeof(buffer);
    const size_t rc = ::iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
    take(sizeof(buffer) - out_left);
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement character per byte.
    out.push_back(u'\uFFFD');
    // Skips one byte and resets the converter's state so the next bytes start a fresh sequence.
    ++in_ptr;
    --in_left;
    ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  ::iconv_close(cd);
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // Two upper-case digits per byte, high nibble first, e.g. 0x3A gives "3A"; empty input gives "".
  std::string out(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[2 * i] = kDigits[b >> 4];
    out[2 * i + 1] = kDigits[b & 0x0F];
  }
  return out;
}

std::string ReadRegistryString(HKEY root, std::string_view key, std::string_view name, std::string_view fallback) {
  const ImpersonationGuard guard = ImpersonateForRegistry(root);
  const std::string fallback_text(fallback);
  uint32_t type = 0;
  std::string data;
  if (reg::QueryValue(root, UpToZero(key), UpToZero(name), &type, &data) != reg::kSuccess) return fallback_text;
  // Only REG_SZ and REG_EXPAND_SZ data of at least one UTF-16 unit is accepted; anything else
  // returns the fallback.
  if ((type != reg::kRegSz && type != reg::kRegExpandSz) || data.size() < 2) return fallback_text;
  // The read buffer holds whole UTF-16 units, so an odd size does not fit.
  if (data.size() % 2 != 0) return fallback_text;
  // The last unit must be a zero terminator, e.g. bytes 41 00 00 00 pass while 41 00 gives the
  // fallback.
  if (data[data.size() - 2] != 0 || data[data.size() - 1] != 0) return fallback_text;
  return reg::DecodeString(data);
}

uint64_t ReadRegistryQword(HKEY root, std::string_view key, std::string_view name, uint64_t fallback) {
  uint64_t value = 0;
  // Also returns the fallback when the value exists but is not a QWORD or is longer than 8 bytes.
  return ReadQword(root, key, name, &value) ? value : fallback;
}

bool WriteRegistryString(HKEY root, std::string_view key, std::string_view name, std::string_view value) {
  const ImpersonationGuard guard = ImpersonateForRegistry(root);
  const std::string_view path = UpToZero(key);
  if (OpenOrCreateForWrite(root, path) != reg::kSuccess) return false;
  // Only an empty name together with an empty value skips the write; an empty name alone addresses
  // the key's default value.
  if (name.empty() && value.empty()) return true;
  return reg::SetValue(root, path, UpToZero(name), reg::kRegSz, reg::EncodeString(UpToZero(value))) == reg::kSuccess;
}

bool WriteRegistryQword(HKEY root, std::string_view key, std::string_view name, uint64_t value) {
  const ImpersonationGuard guard = ImpersonateForRegistry(root);
  const std::string_view path = UpToZero(key);
  if (OpenOrCreateForWrite(root, path) != reg::kSuccess) return false;
  std::string data(8, '\0');
  // Little-endian, e.g. 0x0102 becomes bytes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) data[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return reg::SetValue(root, path, UpToZero(name), reg::kRegQword, data) == reg::kSuccess;
}

// True only for a QWORD of at most 8 bytes; the number read is discarded.
bool HasRegistryQword(HKEY root, std::string_view key, std::string_view name) {
  uint64_t value = 0;
  return ReadQword(root, key, name, &value);
}

bool DeleteRegistryValues(HKEY root, std::string_view key, const std::vector<std::string>& names) {
  const ImpersonationGuard guard = ImpersonateForRegistry(root);
  const std::string_view path = UpToZero(key);
  const long open = reg::OpenKey(root, path);
  // A missing key leaves nothing to delete, which counts as success.
  if (open == reg::kFileNotFound) return true;
  if (open != reg::kSuccess) return false;
  bool ok = true;
  for (const auto& name : names) {
    const long rc = reg::DeleteValue(root, path, UpToZero(name));
    // An absent value is not an error. Any other failure makes the result false, but the remaining
    // names are still tried.
    if (rc != reg::kSuccess && rc != reg::kFileNotFound) ok = false;
  }
  return ok;
}

bool DeleteRegistryTree(HKEY root, std::string_view key) {
  const std::string_view path = UpToZero(key);
  // An empty path would name the hive itself.
  if (IsHiveRoot(path)) return false;
  const ImpersonationGuard guard = ImpersonateForRegistry(root);
  // A key without children goes in one call; only when that fails is the tree walked.
  if (reg::DeleteKey(root, path) == reg::kSuccess) return true;
  const long open = reg::OpenKey(root, path);
  if (open == reg::kFileNotFound) return true;
  if (open != reg::kSuccess) return false;
  std::string prefix(path);
  // The hive check leaves path non-empty, so back() is valid; e.g. "A\B" gives "A\B\", and its
  // children become "A\B\C".
  if (prefix.back() != '\\') prefix += '\\';
  std::string last_deleted;
  for (;;) {
    std::vector<std::string> subkeys;
    // Deletes the first listed child each pass, then lists the children again. Stops when none
    // remain, when listing fails or when a child cannot be deleted.
    if (reg::EnumSubKeys(root, path, &subkeys) != reg::kSuccess || subkeys.empty()) break;
    // A child that is still listed after its deletion succeeded would make
    // this loop forever.
    if (subkeys.front() == last_deleted) break;
    if (!DeleteRegistryTree(root, prefix + subkeys.front())) break;
    last_deleted = subkeys.front();
  }
  // This last delete decides the result, so a child left behind makes the call fail.
  return reg::DeleteKey(root, path) == reg::kSuccess;
}

bool DeleteRegistryTreeKeeping(HKEY root, std::string_view key, const std::vector<std::string>& keep) {
  const std::string_view path = UpToZero(key);
  if (IsHiveRoot(path)) return false;
  const ImpersonationGuard guard = ImpersonateForRegistry(root);
  // The whole tree and its keep list go to reg::DeleteTree in a single call, with no
  // child-by-child walk here.
  return reg::DeleteTree(root, path, keep) == reg::kSuccess;
}
