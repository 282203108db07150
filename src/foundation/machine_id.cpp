/*
 * Makes a 16-byte machine id as the MD5 of the chosen MAC's text, the disk's serial, model and
 * firmware, and sometimes the CPU brand, and keeps it in an INI profile beside an MD5 fingerprint
 * of each part. Generate reads the profile, reuses its id when CheckProfile accepts it, and
 * otherwise computes a new id and writes the profile aside and renames it over. GetId shares one
 * result among processes through a 32-byte shared section: a state at offset 0 and the id at
 * offset 16, with a slot lock so that one process computes while the others wait. Tests may
 * replace the hardware sources, which are read under a mutex.
 */
#include "foundation/machine_id.h"

#include <array>
#include <chrono>
#include <cstring>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "foundation/hash.h"
#include "foundation/logger.h"
#include "foundation/platform_helpers.h"
#include "foundation/probes.h"
#include "platform/file_io.h"
#include "platform/safe_open.h"
#include "platform/settings.h"
#include "platform/shared_section.h"
#include "platform/sysroot.h"
#include "platform/winpath.h"

namespace machine_id {
namespace {

// Returned by SelectMac when no adapter gives a nonzero address.
constexpr Mac kFixedMac{0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x6F};
// A fresh block reads 0 (empty): neither computing nor ready.
constexpr int32_t kStateComputing = 255;
constexpr int32_t kStateReady = 1;
// Layout of the shared block: an int32 state at offset 0 and the 16-byte id from kIdOffset, so
// bytes 16 to 31.
constexpr size_t kBlockSize = 32;
constexpr size_t kIdOffset = 16;
// The slot whose lock a computing instance holds.
constexpr unsigned kComputeSlot = 0;

// Function-local statics, so the mutex and the override exist on first use whatever the order of
// static initialisation.
std::mutex& SourcesMutex() {
  static std::mutex m;
  return m;
}
const Sources*& SourcesOverride() {
  // Not owned: whoever sets it keeps the Sources alive until it is reset to nullptr.
  static const Sources* sources = nullptr;
  return sources;
}

Sources CurrentSources() {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  // Returns a copy taken under the lock, so replacing the sources later does not change a Generate
  // already under way.
  return SourcesOverride() ? *SourcesOverride() : HostSources();
}

std::string Lower(std::string text) {
  // The cast to unsigned char keeps tolower away from negative char values.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool EqualsNoCase(std::string_view a, std::string_view b) { return Lower(std::string(a)) == Lower(std::string(b)); }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // -1 marks a character that is not hex; callers test for it.
  return -1;
}

Id Md5Bytes(std::string_view bytes) {
  std::string hex = Md5Hex(bytes.data(), static_cast<uint32_t>(bytes.size()));
  Id id{};
  // Two hex digits per byte: "0a" gives 0 * 16 + 10 = 10. A shorter digest leaves the remaining
  // bytes zero.
  for (size_t i = 0; i < 16 && 2 * i + 1 < hex.size(); ++i) {
    id[i] = static_cast<uint8_t>(HexValue(hex[2 * i]) * 16 + HexValue(hex[2 * i + 1]));
  }
  return id;
}

std::string TrimIni(std::string_view text) {
  // CR is trimmed because getline splits only on LF, and profiles are written with CRLF: " abc \r"
  // becomes "abc"; an all-blank line becomes "".
  size_t start = text.find_first_not_of(" \t\r");
  if (start == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(start, end - start + 1));
}

// The stored profile; one that is there but is no regular file (a FIFO, a
// link) is damaged: the id is made again without it.
std::string ReadFile(const std::filesystem::path& file, bool* ok) {
  // Text longer than this is not read as a profile.
  constexpr size_t kLongestProfile = 64 * 1024;
  std::error_code why;
  std::optional<std::string> text = platform::ReadRegularFile(file, kLongestProfile, &why);
  *ok = text.has_value();
  // A missing file is the normal first run and is not logged; any other failure is, and *ok is
  // false for both.
  if (!text && why != std::errc::no_such_file_or_directory) {
    LOG("machine id: {} cannot be used, made again: {}", file.string(), why.message());
  }
  return text.value_or(std::string());
}

}  // namespace

Sources HostSources() {
  Sources s;
  // Each member is bound to a platform function and called only when Generate runs.
  s.adapters = platform::machine::ListAdapters;
  s.disk = platform::machine::ReadDiskIdentity;
  s.cpu_brand = platform::machine::CpuBrand;
  return s;
}

void SetSourcesForTesting(const Sources* sources) {
  std::lock_guard<std::mutex> lock(SourcesMutex());
  // The pointer is stored as given, not copied.
  SourcesOverride() = sources;
}

Mac SelectMac(const std::optional<std::vector<platform::machine::Adapter>>& adapters) {
  Mac chosen{};
  // Ranks start above any value a rank comparison needs to beat, but the first pick ignores type
  // and rank: while chosen is all zero, any adapter replaces it. With [Wi-Fi rank 1 A, Ethernet
  // rank 2 B, Ethernet rank 0 C], A is taken, B is not lower than 1, and C replaces A.
  int chosen_rank = 3;
  auto all_zero = [](const Mac& m) {
    for (uint8_t b : m) {
      if (b) return false;
    }
    return true;
  };
  if (adapters) {
    for (const auto& a : *adapters) {
      bool wired_or_ppp = a.type == platform::machine::kAdapterEthernet || a.type == platform::machine::kAdapterPpp;
      if (all_zero(chosen) || (wired_or_ppp && a.rank < chosen_rank)) {
        chosen = a.address;
        chosen_rank = a.rank;
      }
    }
  }
  // No NetBIOS here: the fixed address stands in.
  return all_zero(chosen) ? kFixedMac : chosen;
}

std::string MacToText(const Mac& mac) {
  // Two lower-case digits per byte, no separators, 12 characters.
  return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
}

std::string Md5LowerHex(std::string_view bytes) {
  return Lower(Md5Hex(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

std::string IdToText(const Id& id) {
  std::string text;
  for (uint8_t b : id) text += fmt::format("{:02x}", b);
  return text;
}

Profile ParseProfile(std::string_view text) {
  Profile p;
  bool in_section = false;
  bool has_config5 = false;
  std::string line;
  std::istringstream lines{std::string(text)};
  while (std::getline(lines, line)) {
    std::string t = TrimIni(line);
    if (t.empty() || t[0] == ';') continue;
    if (t.front() == '[') {
      // Section names match without regard to case. A header with no ']' gives npos - 1, so substr
      // takes the rest: "[Profile" still counts.
      in_section = EqualsNoCase(TrimIni(t.substr(1, t.find(']') - 1)), "Profile");
      continue;
    }
    if (!in_section) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    // Keys match without regard to case, and the first occurrence of each key wins; later
    // duplicates are ignored.
    std::string key = Lower(TrimIni(t.substr(0, eq)));
    std::string value = TrimIni(t.substr(eq + 1)).substr(0, 32);
    if (key == "config1" && p.config1.empty()) p.config1 = value;
    else if (key == "config2" && p.config2.empty()) p.config2 = value;
    else if (key == "config3" && p.config3.empty()) p.config3 = value;
    else if (key == "config4" && p.config4.empty()) p.config4 = value;
    else if (key == "config5" && !has_config5) {
      has_config5 = true;
      // atoi gives 0 for text that is not a number, so "config5=x" reads like a missing config5
      // but still stops later config5 lines.
      p.config5 = std::atoi(value.c_str());
    }
  }
  return p;
}

std::string FormatProfile(const Id& id, std::string_view mac_hash, std::string_view disk_hash,
                          std::string_view cpu_hash) {
  // config5 is always 1, so a profile written here takes CheckProfile's first branch when read
  // again.
  return fmt::format("[Profile]\r\nconfig1={}\r\nconfig2={}\r\nconfig3={}\r\nconfig4={}\r\nconfig5=1\r\n", IdToText(id),
                     mac_hash, disk_hash, cpu_hash);
}

ProfileCheck CheckProfile(const Profile& profile, std::string_view mac_hash, std::string_view disk_hash,
                          std::string_view cpu_hash, bool has_disk, bool has_cpu) {
  ProfileCheck check;
  // An id that is not exactly 32 characters gives the default check: not accepted, no CPU flag,
  // and a new id.
  if (profile.config1.size() != 32) return check;
  // available counts the fingerprints this machine can give (MAC always, disk and CPU when read);
  // stored counts the non-empty ones in the profile.
  int available = 1 + (has_disk ? 1 : 0) + (has_cpu ? 1 : 0);
  int stored = (!profile.config2.empty() ? 1 : 0) + (!profile.config3.empty() ? 1 : 0) +
               (!profile.config4.empty() ? 1 : 0);
  // The CPU fingerprint must match, even when both are empty, and so must one of MAC or disk; a
  // changed adapter alone keeps the id.
  bool match = EqualsNoCase(profile.config4, cpu_hash) &&
               (EqualsNoCase(profile.config2, mac_hash) || EqualsNoCase(profile.config3, disk_hash));
  if (match) {
    Id id{};
    bool hex = true;
    for (size_t i = 0; i < 16; ++i) {
      int hi = HexValue(profile.config1[2 * i]);
      int lo = HexValue(profile.config1[2 * i + 1]);
      if (hi < 0 || lo < 0) hex = false;
      id[i] = static_cast<uint8_t>((hi < 0 ? 0 : hi) * 16 + (lo < 0 ? 0 : lo));
    }
    // An id that is not hex text is damaged: make a new one.
    if (!hex) return check;
    check.stored_id = id;
  }
  // The else branch is an older profile: config5 missing or 0, a CPU present, at most one of MAC
  // and disk stored, no disk now, and no more stored than available. Example: MAC and CPU stored
  // with no disk gives available 2 and stored 2, so cpu_flag is set and the id is made again.
  if (profile.config5 != 0 || !has_cpu || (!profile.config2.empty() && !profile.config3.empty()) ||
      available == 3 || available < stored) {
    // A profile holding fewer fingerprints than the machine can now give is not accepted, so the
    // profile is written again with all of them.
    check.accepted = match && stored >= available;
  } else {
    check.cpu_flag = true;  // an older profile: the new id also hashes the CPU brand
  }
  return check;
}

std::string ProfilePath(const Flavor& flavor) {
  // The roaming application-data folder, created if missing, then the flavour's folder.
  std::string app_data = GetSpecialFolderPath(CSIDL_APPDATA | CSIDL_FLAG_CREATE);
  return fmt::format("{}\\Corvane\\{}\\GlobalMgr.db", app_data, flavor.folder);
}

Id Generate(const Flavor& flavor) {
  Sources sources = CurrentSources();
  Mac mac = SelectMac(sources.adapters ? sources.adapters() : std::nullopt);
  auto disk = sources.disk ? sources.disk() : std::nullopt;
  std::string cpu = sources.cpu_brand ? sources.cpu_brand() : std::string();
  std::string mac_text = MacToText(mac);
  std::string mac_hash = Md5LowerHex(mac_text);
  // Empty without a disk, so the id then depends on the MAC text, and the CPU brand when flagged.
  std::string disk_text = disk ? disk->serial + disk->model + disk->firmware : std::string();
  std::string disk_hash = disk ? Md5LowerHex(disk_text) : std::string();
  std::string cpu_hash = cpu.empty() ? std::string() : Md5LowerHex(cpu);

  std::string app_data = GetSpecialFolderPath(CSIDL_APPDATA | CSIDL_FLAG_CREATE);
  std::string folder = fmt::format("{}\\Corvane\\{}", app_data, flavor.folder);
  // The profile is read or written only when both folder levels exist; otherwise every call
  // computes a new id from the hardware alone.
  bool usable = !app_data.empty() && EnsureDirectory(fmt::format("{}\\Corvane", app_data)) && EnsureDirectory(folder);
  std::filesystem::path host = platform::winpath::ToHostOrInvalid(ProfilePath(flavor));

  ProfileCheck check;
  bool existed = false;
  if (usable) {
    std::string text = ReadFile(host, &existed);
    if (existed) {
      check = CheckProfile(ParseProfile(text), mac_hash, disk_hash, cpu_hash, disk.has_value(), !cpu.empty());
      if (check.accepted && check.stored_id) return *check.stored_id;
    }
  }
  // The same hardware gives the same id, so a lost profile yields the old id again as long as
  // cpu_flag is the same.
  Id id = Md5Bytes(mac_text + disk_text + (check.cpu_flag ? cpu : std::string()));
  if (usable) {
    // Readers see the old profile or the new one, never half of it; each
    // writer has a temporary file of its own.
    platform::WriteFileAtomicallyVia(host, fmt::format(".{}.tmp", NewGuidString()),
                                     FormatProfile(id, mac_hash, disk_hash, cpu_hash));
  }
  return id;
}

std::string GetId(const Flavor& flavor) {
  static std::mutex mutex;
  // Kept for the life of the process, one per key. The key includes the sysroot, so sections for
  // different sysroots are kept apart.
  static std::map<std::string, std::unique_ptr<platform::SharedSection>> sections;
  std::lock_guard<std::mutex> lock(mutex);
  std::string name = GetExeFileName() + flavor.record;
  std::string slot_key = platform::SysrootPath().string() + "|" + name;
  auto& section = sections[slot_key];
  // A failed Attach leaves the entry null, so the next call tries again.
  if (!section) {
    std::string problem;
    section = platform::SharedSection::Attach(
        name, kBlockSize, &problem,
        flavor.section_optional ? platform::named_object::Need::kOptional : platform::named_object::Need::kRequired);
    if (!section && flavor.section_optional) LOG("machine id {}: computed alone this run: {}", flavor.record, problem);
  }
  if (!section) return IdToText(Generate(flavor));  // nothing to share through

  // The block is read into memory, never touched in place: its file is open
  // to every user, and one cut short reads as a fresh block (the id is made
  // again) instead of ending the process.
  std::array<uint8_t, kBlockSize> block{};
  auto state_of = [&block] {
    int32_t state = 0;
    std::memcpy(&state, block.data(), sizeof(state));
    return state;
  };
  Id id{};
  // The id is written before the state that says it is there.
  if (section->Read(block.data()) && state_of() == kStateReady) {
    std::memcpy(id.data(), block.data() + kIdOffset, id.size());
    return IdToText(id);
  }
  // Whoever computes holds the slot; a holder that dies lets go of it, so
  // its successor finds the state still at 255 and computes instead.
  auto deadline = std::chrono::steady_clock::now() + platform::ScaledDuration(std::chrono::milliseconds(10000));
  bool locked = section->TryLockSlot(kComputeSlot);
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    locked = section->TryLockSlot(kComputeSlot);
  }
  if (!locked) {
    LOG("machine id: no answer from the computing instance, computing alone");
    return IdToText(Generate(flavor));
  }
  std::string problem;
  // Read again under the lock: the computing instance may have finished while this one waited.
  if (!section->Read(block.data(), &problem)) LOG("machine id {}: {}: the id is made again", flavor.record, problem);
  const int32_t seen = state_of();
  if (seen == kStateReady) {
    std::memcpy(id.data(), block.data() + kIdOffset, id.size());
  } else {
    if (seen == kStateComputing) LOG("machine id: the computing instance ended early, taking over");
    const int32_t computing = kStateComputing;
    const int32_t ready = kStateReady;
    // With &&, a failed write stops the ones after it, so the state never reads ready without the
    // id; the id is still returned to this caller.
    bool shared = section->Write(0, &computing, sizeof(computing), &problem);
    id = Generate(flavor);
    shared = shared && section->Write(kIdOffset, id.data(), id.size(), &problem) &&
             section->Write(0, &ready, sizeof(ready), &problem);
    if (!shared) LOG("machine id {}: not shared this run: {}", flavor.record, problem);
  }
  // Let go on every path that took the lock, so waiting instances can go on.
  section->UnlockSlot(kComputeSlot);
  return IdToText(id);
}

}  // namespace machine_id

namespace base::zwyz_guid {

// Goes through the shared section, so all instances get the same product id.
std::string GetGuid() { return machine_id::GetId(machine_id::kProduct); }

bool CSeqIDGenerator::Generate(machine_id::Id* id) {
  *id = machine_id::Generate(machine_id::kProduct);
  return true;
}

}  // namespace base::zwyz_guid

namespace ZPMacID {

std::string GetGuid() { return machine_id::GetId(machine_id::kAnalytics); }

bool CSeqIDGenerator::Generate(machine_id::Id* id) {
  *id = machine_id::Generate(machine_id::kAnalytics);
  return true;
}

}  // namespace ZPMacID
