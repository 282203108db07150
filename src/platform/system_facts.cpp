/*
 * Reads host memory, CPU and board facts from text files given as path parameters, and maps the
 * machine facts' architecture name to a numeric code. A missing file or malformed content gives
 * nullopt, 0, false or empty text rather than an error.
 */
#include "platform/system_facts.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/facts.h"

namespace platform {
namespace fs = std::filesystem;

namespace {

// The "<field>: <n> kB" line of a meminfo file, in bytes.
std::optional<uint64_t> MeminfoBytes(const fs::path& meminfo, const std::string& field) {
  std::ifstream in(meminfo);
  std::string line;
  const std::string prefix = field + ":";
  while (std::getline(in, line)) {
    // The colon in the prefix stops "MemTotal" from matching a longer field name. Only the first
    // matching line counts; if its number fails to parse the result is nullopt.
    if (line.rfind(prefix, 0) != 0) continue;
    std::istringstream fields(line.substr(prefix.size()));
    uint64_t kib = 0;
    // "MemTotal: 16318480 kB" gives 16318480 × 1024 = 16710123520 bytes.
    if (fields >> kib) return kib * 1024;
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> TotalMemoryBytes(const fs::path& meminfo) { return MeminfoBytes(meminfo, "MemTotal"); }

std::optional<uint64_t> AvailableMemoryBytes(const fs::path& meminfo) {
  return MeminfoBytes(meminfo, "MemAvailable");
}

uint64_t InstalledMemoryKiB(const fs::path& memory_dir) {
  std::ifstream in(memory_dir / "block_size_bytes");
  std::string hex;
  if (!(in >> hex)) return 0;
  uint64_t block = 0;
  try {
    // The file holds hex such as "8000000", which is 134217728 bytes, or 131072 KiB per block.
    block = std::stoull(hex, nullptr, 16);
  } catch (const std::exception&) {
    return 0;
  }
  uint64_t blocks = 0;
  std::error_code ec;
  // An unreadable folder leaves the iterator at its end, so the block count and the result stay 0.
  for (const auto& entry : fs::directory_iterator(memory_dir, ec)) {
    std::string name = entry.path().filename().string();
    // Only names of "memory" followed by a digit are counted; other entries in the folder are
    // skipped.
    if (name.size() > 6 && name.rfind("memory", 0) == 0 && std::isdigit(static_cast<unsigned char>(name[6]))) ++blocks;
  }
  // Dividing before multiplying keeps the product small. With 128 blocks of the size above: 131072
  // × 128 = 16777216 KiB.
  return block / 1024 * blocks;
}

bool CpuinfoHasAnyFlag(const fs::path& cpuinfo, std::initializer_list<std::string_view> wanted) {
  std::ifstream in(cpuinfo);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("flags", 0) != 0) continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::istringstream flags(line.substr(colon + 1));
    std::string flag;
    while (flags >> flag) {
      for (std::string_view w : wanted) {
        if (flag == w) return true;
      }
    }
    // Only the first "flags" line is examined.
    return false;  // every processor lists the same flags
  }
  return false;
}

bool FirmwareVirtualizationEnabled(const fs::path& cpuinfo, const fs::path& kvm) {
  std::error_code ec;
  // An existing /dev/kvm settles the answer without reading cpuinfo.
  if (fs::exists(kvm, ec)) return true;
  return CpuinfoHasAnyFlag(cpuinfo, {"vmx", "svm"});
}

std::string BoardVendorText(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (in) std::getline(in, line);
  return line;
}

uint16_t ProcessorArchitectureCode(bool native_machine) {
  MachineFacts facts = GetFacts();
  const std::string& name = native_machine ? facts.native_architecture : facts.architecture;
  struct Entry {
    const char* name;
    uint16_t code;
  };
  static constexpr Entry kTable[] = {{"x86", 0}, {"ARM", 5}, {"IA64", 6}, {"x64", 9}, {"ARM64", 12}};
  for (const auto& e : kTable) {
    // Names must match exactly, case included; any other name yields 0xFFFF.
    if (name == e.name) return e.code;
  }
  return 0xFFFF;
}

}  // namespace platform
