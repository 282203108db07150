/*
 * Windows-style helpers on a host system: the executable's host path is turned back into a drive
 * path under the sysroot's "drives" folder, and Windows paths given in are mapped to host paths
 * through winpath before folders or files are made. A random version-4 GUID string names temporary
 * files for atomic writes. Several Windows calls here do nothing and return fixed answers.
 * SetClipboardText pairs each step with a guard that closes the board and frees the text if a step
 * throws.
 */
#include "foundation/platform_helpers.h"

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>

#include <fmt/format.h>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/facts.h"
#include "platform/file_io.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/self_executable.h"
#include "platform/sysroot.h"
#include "platform/winpath.h"

namespace {

// Returned by ExtractResourceToFile when the path has no host form.
constexpr uint32_t kErrorPathNotFound = 3;

// A host path inside the machine's drive folders as its Windows path.
std::string WindowsFormOf(const std::string& host) {
  std::error_code ec;
  std::filesystem::path drives = std::filesystem::weakly_canonical(platform::SysrootPath() / "drives", ec);
  std::filesystem::path file = std::filesystem::weakly_canonical(host, ec);
  if (ec) return host;
  // Example: <sysroot>/drives/c/Games/x.exe gives "c/Games/x.exe", so the letter is "c", the rest
  // "Games\x.exe", and the result "C:\Games\x.exe".
  std::filesystem::path rel = file.lexically_relative(drives);
  std::string text = rel.generic_string();
  // A path outside the drives folder starts with "..", and the host path is returned unchanged.
  if (rel.empty() || text.rfind("..", 0) == 0 || text.size() < 1) return host;
  std::string letter = text.substr(0, text.find('/'));
  if (letter.size() != 1 || !std::isalpha(static_cast<unsigned char>(letter[0]))) return host;
  // substr(2) skips the letter and its '/'; the drive folder alone gives "C:\".
  std::string rest = text.size() > 2 ? text.substr(2) : "";
  for (char& c : rest) {
    if (c == '/') c = '\\';
  }
  return fmt::format("{}:\\{}", static_cast<char>(std::toupper(static_cast<unsigned char>(letter[0]))), rest);
}

std::filesystem::path HostOf(std::string_view path) { return platform::winpath::ToHostOrInvalid(path); }

}  // namespace

std::string GetExePath() {
  std::string host = platform::SelfExecutablePath();
  // An unknown executable path stays empty instead of being mapped.
  if (host.empty()) return host;
  return WindowsFormOf(host);
}

std::string GetCachedExePath() {
  // The first call's result is kept for the life of the process.
  static const std::string path = GetExePath();
  return path;
}

std::string GetExeFileName() { return platform::winpath::FileName(GetExePath()); }

std::string GetExeBaseName() {
  std::string name = GetExeFileName();
  // "app.exe" gives "app", "a.b.exe" gives "a.b", and a name without a dot is returned whole.
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return name;
  return name.substr(0, dot);
}

std::string GetCurrentModuleDirectory() {
  std::string exe = GetExePath();
  if (exe.empty()) return exe;
  return platform::winpath::Parent(exe);
}

std::string GetFileVersionString(std::string_view path) {
  std::string self = platform::SelfExecutablePath();
  if (self.empty() || path.empty()) return {};
  std::error_code ec;
  // Only the running executable has a version: files are compared by identity, not by text, and
  // anything else or an error gives "".
  if (!std::filesystem::equivalent(HostOf(path), self, ec) || ec) return {};
  return platform::resources::BuildVersion();
}

bool EnsureDirectory(std::string_view path) {
  std::optional<std::filesystem::path> host = platform::winpath::ToHost(path);
  if (!host) {
    // errno is set so callers that read it see a missing path.
    errno = ENOENT;
    return false;
  }
  std::error_code ec;
  // Any existing entry at the path, even a file, gives true.
  if (std::filesystem::exists(*host, ec)) return true;
  return platform::MakeDirs(*host);
}

uint32_t ExtractResourceToFile(uint32_t id, std::string_view path, std::string_view type) {
  // These three cases, and a missing or empty resource, return 0, the same as success.
  if (id == 0 || path.empty() || type.empty()) return 0;
  std::optional<std::filesystem::path> host = platform::winpath::ToHost(path);
  if (!host) return kErrorPathNotFound;
  const std::filesystem::path& target = *host;
  std::error_code ec;
  // The result is not checked; a missing parent shows up as the write's failure.
  if (!std::filesystem::exists(target.parent_path(), ec)) platform::MakeDirs(target.parent_path());
  const platform::resources::Resource* resource = platform::resources::Find(type, id);
  if (!resource || resource->size == 0 || !resource->data) return 0;
  // A reader never sees half a file: write aside, then rename over.
  const std::string_view bytes(reinterpret_cast<const char*>(resource->data), resource->size);
  if (!platform::WriteFileAtomicallyVia(target, fmt::format(".{}.tmp", NewGuidString()), bytes)) {
    // The errno of the failed write is turned into a Windows error code.
    return platform::proc::WindowsErrorOfErrno(platform::LastSystemError());
  }
  return 0;
}

bool IsProcessElevated() { return platform::GetFacts().elevated; }

bool IsWindows7() {
  platform::WindowsVersion v = platform::GetWindowsVersion();
  // Windows 7 reports version 6.1.
  return v.major == 6 && v.minor == 1;
}

std::string NewGuidString() {
  static std::mutex m;
  static std::random_device device;
  uint8_t b[16];
  {
    std::lock_guard<std::mutex> lock(m);
    // Four 32-bit draws fill the 16 bytes, low byte first; the lock keeps concurrent callers from
    // sharing the device.
    for (int i = 0; i < 16; i += 4) {
      uint32_t r = device();
      for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(r >> (8 * k));
    }
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // Upper-case hex in 8-4-4-4-12 groups.
  return fmt::format("{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

RegistryDuration::RegistryDuration(std::string name) : name_(std::move(name)) {
  // An empty name leaves key_ empty, and Get then returns fallback_ without touching the registry.
  if (!name_.empty()) key_ = MultiInst::Instance().GetRegistryKey(ComponentType::Other) + "\\Duration";
}

uint64_t RegistryDuration::Get() const {
  if (key_.empty()) return fallback_;
  // A value that is missing reads as 0.
  return ReadRegistryQword(HKEY_CURRENT_USER, key_, name_, 0);
}

// Does nothing.
void SetPrivilege(bool, std::string_view) {}

const SecurityAttributes* GetNullDaclSecurityAttributes() {
  // One default-built object, the same pointer on every call.
  static const SecurityAttributes attributes{};
  return &attributes;
}

// Always false.
bool RemoveGetVtService() { return false; }

namespace base::clipboard {

ClipboardGuard::~ClipboardGuard() {
  // Closes only a board that was opened and not yet closed by SetClipboardText, so the board is
  // never closed twice.
  if (opened && board) board->Close();
  memory.reset();
}

void SetClipboardText(std::string_view text) {
  platform::clipboard::Clipboard board;
  ClipboardGuard guard;
  guard.board = &board;
  // Any step that throws leaves the guard to close the board and free the text.
  if (uint32_t err = board.Open(); err != 0) throw ClipboardException("OpenClipboard fail", err);
  guard.opened = true;
  guard.memory.emplace(text);  // the text block, owned by the guard until handed over
  if (uint32_t err = board.SetText(*guard.memory); err != 0) throw ClipboardException("SetClipboardData fail", err);
  guard.memory.reset();  // now the clipboard's
  // Cleared before the explicit Close so the guard's destructor does not close the board again.
  guard.opened = false;
  board.Close();
}

}  // namespace base::clipboard
