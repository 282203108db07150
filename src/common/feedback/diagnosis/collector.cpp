#include "common/feedback/diagnosis/collector.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <optional>
#include <set>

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
bool CopyRegularFile(const fs::path& from, const fs::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    ::close(in);
    return false;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    ::close(in);
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t got = ::read(in, buf, sizeof(buf));
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < got;) {
      ssize_t wrote = ::write(out, buf + done, static_cast<size_t>(got - done));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      done += wrote;
    }
    if (!ok) break;
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  if (!ok) ::unlink(to.c_str());
  return ok;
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

void CollectSetupLogs(const fs::path& destination) {
  fs::path component = Host(ProductEnv::Instance().GetDataDirectory()) / "Component";
  std::vector<fs::path> folders;
  WalkSorted(component, [&](const fs::path& entry) {
    if (IsRealDirectory(entry)) folders.push_back(entry);
  });
  for (const auto& folder : folders) {
    CollectLogs(fmt::format("[setup-{}]", folder.filename().string()), folder / "logs", destination);
  }
}

void CollectVersionLogs(const char* tag_format, const fs::path& folder, const fs::path& destination) {
  for (const auto& version : VersionFolders(folder)) {
    fs::path logs = version / "logs";
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(logs, ec))) continue;
    CollectLogs(fmt::format(fmt::runtime(tag_format), version.filename().string()), logs, destination);
  }
}

void CollectClientVersionLogs(const fs::path& destination, const fs::path& client_folder) {
  CollectVersionLogs("[velmars-{}]", client_folder, destination);
}

void CollectTovimoLogs(const fs::path& destination) {
  fs::path folder = Host(ProductEnv::Instance().GetComponentDirectory(ComponentType::Tovimo, true));
  CollectVersionLogs("[tovimo-{}]", folder, destination);
}

void CollectEngineLogs(const fs::path& destination, const fs::path& client_folder) {
  for (const auto& version : VersionFolders(client_folder)) {
    std::string tag = fmt::format("[ezo-{}]", version.filename().string());
    CollectLogs(tag, version / "render", destination);
    for (const auto& entry : SortedEntries(version)) {
      if (!IsRegularFile(entry)) continue;
      std::string name = Utf8ToAnsi(entry.filename().string());
      if ((StartsWith(name, "ezo") || StartsWith(name, "velmars_drv")) && EndsWith(name, ".log")) {
        CollectLogs(tag, entry, destination);
      }
    }
  }
  fs::path app_data = Host(ProductEnv::Instance().GetAppDataDirectory());
  for (const auto& entry : SortedEntries(app_data)) {
    if (IsRegularFile(entry) && StartsWith(entry.filename().string(), "logcatd")) {
      CollectLogs("[ezo_android]", entry, destination);
    }
  }
}

void CollectTempLogs(const fs::path& destination) {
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
  for (const auto& [file, tag] : kFiles) CollectLogs(tag, temp / file, destination);
}

fs::path SystemTempFolder() { return Host(platform::SpecialFolderPath(platform::Folder::kTemp)); }

void CopyExtraFiles(const std::vector<std::string>& extra_files, const fs::path& destination) {
  for (const auto& file : extra_files) {
    fs::path host = Host(file);
    if (!IsRegularFile(host)) continue;
    std::error_code ec;
    uintmax_t size = fs::file_size(host, ec);
    if (ec || size >= kExtraFileSizeLimit) continue;
    CopyRegularFile(host, destination / host.filename());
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
  fs::rename(made, archive, ec);
  return !ec;
}

void WriteLine(std::ofstream& out, std::string_view line) {
  out << line << "\r\n";
  out.flush();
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

void CopyLogFile(std::string_view tag, const fs::path& file, const fs::path& destination) {
  std::string name = file.filename().string();
  if (!IsLogFileName(name)) return;
  if (!IsRegularFile(file)) return;
  CopyRegularFile(file, destination / (std::string(tag) + name));
}

void CollectLogs(std::string_view tag, const fs::path& source, const fs::path& destination) {
  std::error_code ec;
  fs::file_status status = fs::symlink_status(source, ec);
  if (ec || !fs::exists(status)) return;
  if (status.type() == fs::file_type::regular) {
    CopyLogFile(tag, source, destination);
    return;
  }
  if (status.type() != fs::file_type::directory) return;
  WalkSorted(source, [&](const fs::path& entry) { CopyLogFile(tag, entry, destination); });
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
  std::ofstream out(folder / "diagnosis.log", std::ios::binary | std::ios::trunc);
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
  if (::mkdtemp(pattern.data()) == nullptr) return false;
  fs::path folder = pattern;

  WriteDiagnosisLog(folder);
  ExportEventLogs(folder);
  CollectSetupLogs(folder);
  ProductEnv& env = ProductEnv::Instance();
  fs::path client_folder = Host(env.GetComponentDirectory(ComponentType::PlayHarborEmulator, true));
  CollectClientVersionLogs(folder, client_folder);
  CollectTovimoLogs(folder);
  CollectEngineLogs(folder, client_folder);
  CollectLogs("[kiln]", Host(env.GetComponentVersionDirectory(ComponentType::PlayHarborBox)) / "logs", folder);
  CollectLogs("[image]", Host(env.GetComponentDirectory(ComponentType::Image)) / "logs", folder);
  CollectLogs("[ezo]", Host(env.GetAppDataDirectory()) / "logs", folder);
  CollectTempLogs(folder);
  fs::path system_temp = SystemTempFolder();
  CollectLogs("[render]", system_temp / "AndroidEmulator", folder);
  CollectLogs("[qelvo]", Host(env.GetDataDirectory()) / "qelvo_data" / "log", folder);
  CollectLogs("[cloud_sdk]", system_temp / "gorvex_cgsdk", folder);
  CollectLogs("[context_menu]", Host(env.GetUserDataDirectory(UserDataDirectory::ContextMenu, true)), folder);
  CopyExtraFiles(extra_files, folder);

  bool packed = Pack(folder, archive);
  fs::remove_all(folder, ec);
  return packed;
}

}  // namespace feedback
