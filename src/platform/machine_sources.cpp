/*
 * Reads the machine's identity from the kernel: network adapters from /sys/class/net, the first
 * disk's model, serial and firmware from /sys/block or an ATA identify call, and the processor's
 * brand text from CPUID. Missing files read as empty text through ReadText and Trim, so each
 * reader goes on past them.
 */
#include "platform/machine_sources.h"

#include <fcntl.h>
#include <linux/hdreg.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/cpuid_source.h"

namespace platform::machine {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& file) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Trim(std::string text) {
  // NUL bytes are stripped from both ends along with white space.
  auto blank = [](unsigned char c) { return std::isspace(c) || c == 0; };
  while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = 0;
  while (start < text.size() && blank(static_cast<unsigned char>(text[start]))) ++start;
  return text.substr(start);
}

bool ParseMac(const std::string& text, std::array<uint8_t, 6>* out) {
  unsigned b[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) return false;
  // On a failed parse *out is left as it was; the caller then zeroes it.
  for (int i = 0; i < 6; ++i) (*out)[i] = static_cast<uint8_t>(b[i]);
  return true;
}

// The bus of the adapter's device ("pci", "usb", ...), "" for virtual ones.
std::string BusOf(const fs::path& netdir) {
  std::error_code ec;
  if (!fs::exists(netdir / "device", ec)) return {};
  fs::path subsystem = fs::read_symlink(netdir / "device" / "subsystem", ec);
  // A device whose subsystem link cannot be read reports "other", which still counts as a physical
  // bus; otherwise the link's last part, such as "pci", is the bus.
  return ec ? std::string("other") : subsystem.filename().string();
}

bool IsDiskName(const std::string& name) {
  for (const char* prefix : {"sd", "nvme", "vd", "hd", "xvd", "mmcblk"}) {
    // A prefix match: "sda" and "nvme0n1" qualify, "loop0" and "dm-0" do not.
    if (name.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// Serial from the unit-serial-number page when sysfs has no serial file.
std::string SerialOfVpd(const fs::path& device) {
  std::string page = ReadText(device / "vpd_pg80");
  if (page.size() <= 4) return {};
  // Byte 3 gives the serial's length and the text starts at byte 4, clamped to what was read: with
  // 24 bytes read, a length of 20 takes 20 characters and a length of 40 still only 20.
  size_t len = std::min<size_t>(static_cast<uint8_t>(page[3]), page.size() - 4);
  return Trim(page.substr(4, len));
}

std::optional<DiskIdentity> IdentityOfSysfs(const fs::path& block) {
  fs::path device = block / "device";
  DiskIdentity id;
  id.model = Trim(ReadText(device / "model"));
  id.serial = Trim(ReadText(device / "serial"));
  if (id.serial.empty()) id.serial = SerialOfVpd(device);
  id.firmware = Trim(ReadText(device / "firmware_rev"));
  if (id.firmware.empty()) id.firmware = Trim(ReadText(device / "rev"));
  // A disk with only firmware text is passed over, so the caller tries the next one.
  if (id.serial.empty() && id.model.empty()) return std::nullopt;
  return id;
}

// ATA identify data: text fields kept as the kernel hands them over.
std::optional<DiskIdentity> IdentityOfHdio(const std::string& name) {
  int fd = ::open(("/dev/" + name).c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  hd_driveid identity{};
  bool ok = ::ioctl(fd, HDIO_GET_IDENTITY, &identity) == 0;
  ::close(fd);
  if (!ok) return std::nullopt;
  auto field = [](const unsigned char* p, size_t n) {
    std::string text(reinterpret_cast<const char*>(p), n);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  };
  DiskIdentity id;
  id.serial = field(identity.serial_no, sizeof(identity.serial_no));
  id.model = field(identity.model, sizeof(identity.model));
  id.firmware = field(identity.fw_rev, sizeof(identity.fw_rev));
  return id;
}

}  // namespace

std::optional<std::vector<Adapter>> ListAdapters() {
  std::error_code ec;
  std::vector<std::pair<int, Adapter>> found;
  for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
    fs::path dir = entry.path();
    int arp_type = std::atoi(ReadText(dir / "type").c_str());
    if (arp_type == 772) continue;  // loopback is not listed
    Adapter a;
    a.name = dir.filename().string();
    if (!ParseMac(Trim(ReadText(dir / "address")), &a.address)) a.address = {};
    bool wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
    std::string bus = BusOf(dir);
    if (arp_type == 1) {
      a.type = wireless ? kAdapterWireless : kAdapterEthernet;
    } else if (arp_type == 512) {
      a.type = kAdapterPpp;
    }
    // Lower rank first: ethernet on PCI is 0, wireless 1, ethernet on another bus 2, everything
    // else 3, virtual ethernet included. Types other than 1 and 512 keep the default type.
    if (wireless) a.rank = 1;
    else if (arp_type == 1 && bus == "pci") a.rank = 0;
    else if (arp_type == 1 && !bus.empty()) a.rank = 2;
    else a.rank = 3;
    found.emplace_back(std::atoi(ReadText(dir / "ifindex").c_str()), a);
  }
  if (ec) return std::nullopt;
  // More than 16 adapters fails the whole listing rather than cutting it short.
  if (found.size() > 16) return std::nullopt;
  // The result is in interface-index order, not rank order.
  std::sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<Adapter> adapters;
  for (auto& [index, a] : found) adapters.push_back(a);
  return adapters;
}

std::optional<DiskIdentity> ReadDiskIdentity() {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator("/sys/block", ec)) {
    std::string name = entry.path().filename().string();
    if (IsDiskName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  // Only the 16 lowest names in sort order are examined.
  if (names.size() > 16) names.resize(16);
  for (const auto& name : names) {
    if (auto id = IdentityOfSysfs(fs::path("/sys/block") / name)) return id;
  }
  // Every disk's sysfs data is tried before any ATA call, so sdb's sysfs identity wins over sda's
  // identify data.
  for (const auto& name : names) {
    if (auto id = IdentityOfHdio(name)) return id;
  }
  return std::nullopt;
}

std::string CpuBrand() {
  char brand[49] = {};
  const CpuidSource& cpuid = CurrentCpuid();
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidRegisters r = cpuid.Query(0x80000002u + i);
    uint32_t regs[4] = {r.eax, r.ebx, r.ecx, r.edx};
    // Three leaves give 16 bytes each, 48 in all; the 49th byte stays zero, so the text always
    // ends.
    std::memcpy(brand + 16 * i, regs, 16);
  }
  return std::string(brand);  // up to the first zero byte
}

}  // namespace platform::machine
