#include "common/feedback/diagnosis/collector.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "common/feedback/diagnosis/cpu_usage.h"
#include "common/feedback/diagnosis/gpu_devices.h"
#include "common/feedback/diagnosis/system_facts.h"
#include "foundation/machine_id.h"
#include "foundation/process.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "foundation/system_info.h"
#include "platform/archive.h"
#include "platform/folder_trust.h"
#include "platform/journal_export.h"
#include "platform/safe_open.h"
#include "platform/special_folders.h"
#include "platform/winpath.h"

namespace feedback {
namespace fs = std::filesystem;
namespace {

constexpr int kEventLogHours = 72;

fs::path Host(std::string_view windows_path) { return platform::winpath::ToHostOrInvalid(windows_path); }

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool IsRealDirectory(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::directory;
}

bool IsRegularFile(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() == fs::file_type::regular;
}

// Copies a regular file without following a link at either end; the
// target must not exist yet. A file with a second name is left alone: a
// hard link planted in a log folder could name any file of its owner's.
// Only the last `limit` bytes are copied; a file cut short starts at the
// first line that begins within them (when one begins in the first block
// read). The bytes written; nullopt when nothing was made.
std::optional<uint64_t> CopyRegularFile(const fs::path& from, const fs::path& to, uint64_t limit) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(in);
    return std::nullopt;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t keep = std::min(size, limit);
  bool cut = keep < size;
  // A log that grows meanwhile is read no further than what was measured.
  if (cut && ::lseek(in, static_cast<off_t>(size - keep), SEEK_SET) < 0) {
    ::close(in);
    return std::nullopt;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return std::nullopt;
  }
  static constexpr size_t kBlock = 65536;
  std::vector<char> buf(kBlock);
  bool ok = true;
  uint64_t read_so_far = 0;
  uint64_t written = 0;
  while (ok && read_so_far < keep) {
    ssize_t got = ::read(in, buf.data(), static_cast<size_t>(std::min<uint64_t>(kBlock, keep - read_so_far)));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    read_so_far += static_cast<uint64_t>(got);
    size_t from_byte = 0;
    if (cut) {
      cut = false;
      const void* newline = std::memchr(buf.data(), '\n', static_cast<size_t>(got));
      const size_t after = newline ? static_cast<size_t>(static_cast<const char*>(newline) - buf.data()) + 1 : 0;
      // Only when a line begins within what is kept; else the piece stays.
      if (newline && (after < static_cast<size_t>(got) || read_so_far < keep)) from_byte = after;
    }
    for (size_t done = from_byte; done < static_cast<size_t>(got);) {
      ssize_t wrote = ::write(out, buf.data() + done, static_cast<size_t>(got) - done);
      if (wrote < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += static_cast<size_t>(wrote);
      written += static_cast<uint64_t>(wrote);
    }
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) {
    ::unlink(to.c_str());
    return std::nullopt;
  }
  return written;
}

// What one file may take: its own limit within what the collection has left.
uint64_t FileAllowance(uint64_t own_limit, const CollectionBudget* budget) {
  return budget ? std::min(own_limit, budget->left()) : own_limit;
}

void Spend(CollectionBudget* budget, std::optional<uint64_t> bytes) {
  if (budget && bytes) budget->Spend(*bytes);
}

uint64_t FileSize(const fs::path& file) {
  std::error_code ec;
  const uintmax_t size = fs::file_size(file, ec);
  return ec ? 0 : static_cast<uint64_t>(size);
}

// Cuts a file the collection wrote itself down to its allowance, keeping
// its end; a file it cannot cut goes.
void KeepWithinAllowance(const fs::path& file, CollectionBudget* budget) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) return;
  const uint64_t allowance = FileAllowance(kCollectedFileLimit, budget);
  const uint64_t size = FileSize(file);
  if (size <= allowance) {
    budget->Spend(size);
    return;
  }
  const fs::path part = file.string() + ".part";
  std::optional<uint64_t> kept = CopyRegularFile(file, part, allowance);
  if (kept) fs::rename(part, file, ec);
  if (!kept || ec) {
    fs::remove(part, ec);
    fs::remove(file, ec);
    return;
  }
  budget->Spend(*kept);
}

// The work folders of the collections still running; no archive is put in
// place once they are abandoned. Never destroyed: a collecting thread may
// still reach it while the process ends.
struct LiveCollections {
  std::mutex mutex;
  bool abandoned = false;
  std::set<fs::path> folders;
};
LiveCollections& Live() {
  static auto* live = new LiveCollections;
  return *live;
}

// Removes a folder that a collecting thread may still write into: a file
// it makes while the folder is emptied keeps the folder, so this tries
// again until the folder is gone.
void RemoveBusyFolder(const fs::path& folder) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!fs::exists(fs::symlink_status(folder, ec))) return;
  }
}

// The entries of a folder in name order, as NTFS lists them; nullopt when
// it cannot be listed.
std::optional<std::vector<fs::path>> ListSorted(const fs::path& folder) {
  std::vector<fs::path> entries;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
  if (ec) return std::nullopt;
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::vector<fs::path> SortedEntries(const fs::path& folder) {
  return ListSorted(folder).value_or(std::vector<fs::path>{});
}

// Visits every entry below `folder` at all depths, a folder before its
// contents, in name order; links to folders are not entered. A folder that
// cannot be listed ends the whole walk (false).
bool WalkSorted(const fs::path& folder, const std::function<void(const fs::path&)>& visit) {
  std::optional<std::vector<fs::path>> entries = ListSorted(folder);
  if (!entries) return false;
  for (const auto& entry : *entries) {
    visit(entry);
    if (IsRealDirectory(entry) && !WalkSorted(entry, visit)) return false;
  }
  return true;
}

// Version folders directly in `folder`.
std::vector<fs::path> VersionFolders(const fs::path& folder) {
  std::vector<fs::path> found;
  for (const auto& entry : SortedEntries(folder)) {
    if (IsRealDirectory(entry) && IsVersionFolderName(entry.filename().string())) found.push_back(entry);
  }
  return found;
}

void CollectSetupLogs(const fs::path& destination, CollectionBudget* budget) {
  fs::path component = Host(ProductEnv::Instance().GetDataDirectory()) / "Component";
  std::vector<fs::path> folders;
  WalkSorted(component, [&](const fs::path& entry) {
    if (IsRealDirectory(entry)) folders.push_back(entry);
  });
  for (const auto& folder : folders) {
    CollectLogs(fmt::format("[setup-{}]", folder.filename().string()), folder / "logs", destination, budget);
  }
}

void CollectVersionLogs(const char* tag_format, const fs::path& folder, const fs::path& destination,
                        CollectionBudget* budget) {
  for (const auto& version : VersionFolders(folder)) {
    fs::path logs = version / "logs";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(logs, ec))) continue;
    CollectLogs(fmt::format(fmt::runtime(tag_format), version.filename().string()), logs, destination, budget);
  }
}

void CollectClientVersionLogs(const fs::path& destination, const fs::path& client_folder, CollectionBudget* budget) {
  CollectVersionLogs("[velmars-{}]", client_folder, destination, budget);
}

void CollectTovimoLogs(const fs::path& destination, CollectionBudget* budget) {
  fs::path folder = Host(ProductEnv::Instance().GetComponentDirectory(ComponentType::Tovimo, true));
  CollectVersionLogs("[tovimo-{}]", folder, destination, budget);
}

void CollectEngineLogs(const fs::path& destination, const fs::path& client_folder, CollectionBudget* budget) {
  for (const auto& version : VersionFolders(client_folder)) {
    std::string tag = fmt::format("[ezo-{}]", version.filename().string());
    CollectLogs(tag, version / "render", destination, budget);
    for (const auto& entry : SortedEntries(version)) {
      if (!IsRegularFile(entry)) continue;
      std::string name = Utf8ToAnsi(entry.filename().string());
      if ((StartsWith(name, "ezo") || StartsWith(name, "velmars_drv")) && EndsWith(name, ".log")) {
        CollectLogs(tag, entry, destination, budget);
      }
    }
  }
  fs::path app_data = Host(ProductEnv::Instance().GetAppDataDirectory());
  for (const auto& entry : SortedEntries(app_data)) {
    if (IsRegularFile(entry) && StartsWith(entry.filename().string(), "logcatd")) {
      CollectLogs("[ezo_android]", entry, destination, budget);
    }
  }
}

void CollectTempLogs(const fs::path& destination, CollectionBudget* budget) {
  static const std::pair<const char*, const char*> kFiles[] = {
      {"uninstall.log", "[temp-uninstall]"},
      {"launcher.log", "[temp-launcher]"},
      {"velmars_install.log", "[temp-install]"},
      {"VelmarsStore_dxdiag.log", "[temp-dxdiag]"},
      {"PC_BCC_SDK.log", "[temp-PC_BCC_SDK]"},
      {"VelmarsVfs.exe.log", "[temp-vfs]"},
      {"context_menu_ext.dll.log", "[temp-win10menu]"},
      {"PCbccContextMenu.dll.log", "[temp-win11menu]"},
      {"silent_process.log", "[temp-silent_process]"},
      {"CEF_Velmars.log", "[temp-cef]"},
      {"CEF_VelmarsStore.log", "[temp-cef]"},
      {"CEF_VelmarsAiAssistant.log", "[temp-cef]"},
      {"VelmarsAiAssistant.log", "[temp-aiassistant]"},
      {"VelmarsAiAssistant.bak.log", "[temp-aiassistant]"},
      {"VelmarsAiDocSeeker.log", "[temp-aiassistant]"},
      {"VelmarsAiDocSeeker.bak.log", "[temp-aiassistant]"},
      {"knowledgebase.log", "[temp-knowledgebase]"},
      {"remote_opengl_server.log", "[temp-remote_opengl]"},
      {"AppletSdkAdapter.log", "[temp-AppletSdkAdapter]"},
  };
  fs::path temp = Host(ProductEnv::Instance().GetTempDirectory(TempDirectory::Root));
  for (const auto& [file, tag] : kFiles) CollectLogs(tag, temp / file, destination, budget);
}

fs::path SystemTempFolder() { return Host(platform::SpecialFolderPath(platform::Folder::kTemp)); }

// Extra files are copied whole, when they fit what the collection has left.
void CopyExtraFiles(const std::vector<std::string>& extra_files, const fs::path& destination,
                    CollectionBudget* budget) {
  for (const auto& file : extra_files) {
    fs::path host = Host(file);
    if (!IsRegularFile(host)) continue;
    std::error_code ec;
    uintmax_t size = fs::file_size(host, ec);
    if (ec || size >= kExtraFileSizeLimit || size > budget->left()) continue;
    Spend(budget, CopyRegularFile(host, destination / host.filename(), size));
  }
}

// Packs the files of the private work folder. The archive is made in a
// folder of its own inside it, where no one else can reach it, made 0600,
// and only then moved to its name.
bool Pack(const fs::path& folder, const fs::path& archive) {
  if (!platform::archive::EnginePresent()) return false;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    if (IsRegularFile(entry.path())) files.push_back(entry.path());
  }
  if (ec || files.empty()) return false;
  std::string pack = (folder / "pack-XXXXXX").string();
  if (::mkdtemp(pack.data()) == nullptr) return false;
  const fs::path made = fs::path(pack) / archive.filename();
  if (!platform::archive::CreateFromFiles(made, files).ok()) return false;
  fs::permissions(made, fs::perms::owner_read | fs::perms::owner_write, ec);
  if (ec) return false;
  std::lock_guard<std::mutex> lock(Live().mutex);
  if (Live().abandoned) return false;
  fs::rename(made, archive, ec);
  return !ec;
}

// Each line reaches the file at once: a step that hangs later still leaves
// the lines before it. Without a file the lines go nowhere.
void WriteLine(std::FILE* out, std::string_view line) {
  if (out == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fputs("\r\n", out);
  std::fflush(out);
}

std::string ProcessRow(std::string_view name, int cpu, uint64_t kb) {
  return fmt::format("{} cpu:{} private memory:{}", Utf8ToAnsi(name), cpu, kb);
}

}  // namespace

bool IsLogFileName(std::string_view name) {
  return EndsWith(name, ".log") || EndsWith(name, ".xlog") || StartsWith(name, "logcatd") ||
         StartsWith(name, "tombstone") || StartsWith(name, "context_menu");
}

bool IsVersionFolderName(std::string_view name) {
  static const std::optional<std::regex> kPattern = []() -> std::optional<std::regex> {
    try {
      return std::regex(R"(\d+(\.\d+){3})", std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      return std::nullopt;
    }
  }();
  if (!kPattern) return false;
  return std::regex_match(name.begin(), name.end(), *kPattern);
}

void CopyLogFile(std::string_view tag, const fs::path& file, const fs::path& destination, CollectionBudget* budget) {
  std::string name = file.filename().string();
  if (!IsLogFileName(name)) return;
  if (!IsRegularFile(file)) return;
  const uint64_t allowance = FileAllowance(kCollectedFileLimit, budget);
  if (allowance == 0) return;
  Spend(budget, CopyRegularFile(file, destination / (std::string(tag) + name), allowance));
}

void CollectLogs(std::string_view tag, const fs::path& source, const fs::path& destination,
                 CollectionBudget* budget) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(source, ec);
  if (ec || !fs::exists(status)) return;
  if (status.type() == fs::file_type::regular) {
    CopyLogFile(tag, source, destination, budget);
    return;
  }
  if (status.type() != fs::file_type::directory) return;
  WalkSorted(source, [&](const fs::path& entry) { CopyLogFile(tag, entry, destination, budget); });
}

void AbandonCollections() {
  LiveCollections& live = Live();
  std::lock_guard<std::mutex> lock(live.mutex);
  live.abandoned = true;
  for (const fs::path& folder : live.folders) RemoveBusyFolder(folder);
  live.folders.clear();
}

void ExportEventLogs(const fs::path& folder) {
  static const std::pair<platform::Journal, const char*> kLogs[] = {
      {platform::Journal::User, "Application.evtx"},
      {platform::Journal::System, "System.evtx"},
  };
  for (const auto& [journal, file] : kLogs) {
    uint32_t code = platform::ExportJournal(journal, kEventLogHours, folder / file);
    if (code != 0) {
      std::printf("EvtExportLog failed for initial export with %lu.\n", static_cast<unsigned long>(code));
      std::fflush(stdout);
    }
  }
}

void WriteDiagnosisLog(const fs::path& folder) {
  platform::OpenHow how = platform::OpenHow::Rewrite();
  how.exclusive = true;
  how.mode = 0600;
  std::unique_ptr<std::FILE, decltype(&std::fclose)> file(platform::OpenFileStream(folder / "diagnosis.log", how),
                                                          &std::fclose);
  std::FILE* out = file.get();
  ProductEnv& env = ProductEnv::Instance();

  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  WriteLine(out, "CPU: " + brand);
  WriteLine(out, "windows version: " + GetOsVersionText());
  WriteLine(out, "GPU: ");
  for (const auto& name : DisplayAdapterNames()) WriteLine(out, name);
  WriteLine(out, "MainVersion: " + env.GetMainVersion());
  WriteLine(out, "VelmarsVersion: " + env.GetComponentVersion(ComponentType::PlayHarborEmulator));
  WriteLine(out, "ImageVersion: " + env.GetComponentVersion(ComponentType::Image));
  WriteLine(out, "KilnVersion: " + env.GetComponentVersion(ComponentType::PlayHarborBox));
  WriteLine(out, "GUID: " + base::zwyz_guid::GetGuid());
  WriteLine(out, fmt::format("ChannelId: {}", env.GetChannelId()));
  WriteLine(out, "env detect desc: ");
  if (const auto& wait = GetGraphicsFactsSource().wait_opengl_info; wait) wait();
  for (const auto& [label, value] : CollectSystemInfo()) {
    WriteLine(out, Utf8ToAnsi(label) + ": " + Utf8ToAnsi(value));
  }

  std::set<uint32_t> live;
  for (const char* name : {"MorrowkilnHeadless.exe", "PlayHarborEmulator.exe", "PlayHarbor.exe"}) {
    uint32_t pid = FindProcessIdByName(name);
    int cpu = ProcessCpuSampler(pid);
    live.insert(pid);
    uint64_t kb = 0;
    for (const auto& process : OpenProcessesByName(name)) kb += GetProcessPrivateMemoryKb(*process);
    WriteLine(out, ProcessRow(name, cpu, kb));
  }
  for (const char* name : {"NatterAppEx.exe", "NatterAppHost.exe"}) {
    for (const auto& process : OpenProcessesByName(name)) {
      std::optional<std::string> module = platform::proc::ReadExecutablePath(process->pid());
      if (!module || module->find("Velmars") == std::string::npos) continue;
      uint32_t pid = static_cast<uint32_t>(process->pid());
      int cpu = ProcessCpuSampler(pid);
      live.insert(pid);
      WriteLine(out, ProcessRow(name, cpu, GetProcessPrivateMemoryKb(*process)));
    }
  }
  PruneCpuSamples(live);
  WriteLine(out, fmt::format("system cpu usage:{}", SystemCpuUsage()));
}

bool CollectDiagnosis(std::string_view archive_path, const std::vector<std::string>& extra_files) {
  fs::path archive = Host(archive_path);
  std::error_code ec;
  fs::remove_all(archive, ec);
  // Only in a folder of the user's own, which no one else can change: the
  // archive holds the user's logs.
  if (!platform::OpenTrustedFolder(archive.parent_path(), true).ok()) return false;
  // A fresh private folder each time, never a fixed name that another user
  // could have prepared.
  std::string pattern = (archive.parent_path() / "PlayHarborDiagnosis-XXXXXX").string();
  {
    std::lock_guard<std::mutex> lock(Live().mutex);
    if (Live().abandoned || ::mkdtemp(pattern.data()) == nullptr) return false;
    Live().folders.insert(pattern);
  }
  fs::path folder = pattern;

  CollectionBudget budget(kCollectionLimit);
  WriteDiagnosisLog(folder);
  KeepWithinAllowance(folder / "diagnosis.log", &budget);
  ExportEventLogs(folder);
  for (const char* file : {"Application.evtx", "System.evtx"}) KeepWithinAllowance(folder / file, &budget);
  CollectSetupLogs(folder, &budget);
  ProductEnv& env = ProductEnv::Instance();
  fs::path client_folder = Host(env.GetComponentDirectory(ComponentType::PlayHarborEmulator, true));
  CollectClientVersionLogs(folder, client_folder, &budget);
  CollectTovimoLogs(folder, &budget);
  CollectEngineLogs(folder, client_folder, &budget);
  CollectLogs("[kiln]", Host(env.GetComponentVersionDirectory(ComponentType::PlayHarborBox)) / "logs", folder, &budget);
  CollectLogs("[image]", Host(env.GetComponentDirectory(ComponentType::Image)) / "logs", folder, &budget);
  CollectLogs("[ezo]", Host(env.GetAppDataDirectory()) / "logs", folder, &budget);
  CollectTempLogs(folder, &budget);
  fs::path system_temp = SystemTempFolder();
  CollectLogs("[render]", system_temp / "AndroidEmulator", folder, &budget);
  CollectLogs("[qelvo]", Host(env.GetDataDirectory()) / "qelvo_data" / "log", folder, &budget);
  CollectLogs("[cloud_sdk]", system_temp / "gorvex_cgsdk", folder, &budget);
  CollectLogs("[context_menu]", Host(env.GetUserDataDirectory(UserDataDirectory::ContextMenu, true)), folder,
              &budget);
  CopyExtraFiles(extra_files, folder, &budget);

  bool packed = Pack(folder, archive);
  std::lock_guard<std::mutex> lock(Live().mutex);
  Live().folders.erase(folder);
  fs::remove_all(folder, ec);
  return packed;
}

}  // namespace feedback
