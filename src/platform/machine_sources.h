// Hardware facts behind the machine id: network adapters (/sys/class/net),
// the identity of the first disk that answers (sysfs, else
// HDIO_GET_IDENTITY), and the processor brand string (CPUID).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::machine {

// Adapter types as the Windows adapter list numbers them.
constexpr int kAdapterOther = 1;
constexpr int kAdapterEthernet = 6;
constexpr int kAdapterPpp = 23;
constexpr int kAdapterWireless = 71;

struct Adapter {
  std::string name;
  std::array<uint8_t, 6> address{};
  int type = kAdapterOther;
  // 0 wired on PCI, 1 wireless, 2 wired on another bus, 3 anything else
  // (virtual adapters).
  int rank = 3;
};

// The adapters in interface-index order, loopback left out. nullopt when
// the list cannot be read or has more than 16 entries (the Windows list
// then does not fit its buffer).
std::optional<std::vector<Adapter>> ListAdapters();

struct DiskIdentity {
  std::string serial;
  std::string model;
  std::string firmware;
};

// Serial, model and firmware of the first of up to 16 disks (sd*, nvme*,
// vd*, hd*, xvd*, mmcblk*, in name order) that names a serial or a model.
std::optional<DiskIdentity> ReadDiskIdentity();

// The 48-byte brand string of CPUID 0x80000002..4 up to its first zero
// byte; "" when its first byte is zero.
std::string CpuBrand();

}  // namespace platform::machine
