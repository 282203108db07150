/*
 * Tests the CPU and system facts of foundation/system_info. The pure functions take a TableCpuid,
 * a map from CPUID leaf to register values built by the helpers below. The process-wide getters
 * read whatever source SetCpuidSourceForTesting installed and keep their first answer. HostCpu
 * compares the real CPUID with /proc/cpuinfo. Operating-system facts, drives and registry values
 * come from JSON files and the registry of a TestSysroot.
 */
#include "foundation/system_info.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/system_facts.h"
#include "support/test_sysroot.h"

namespace fs = std::filesystem;
using platform::CpuidRegisters;
using platform::TableCpuid;

namespace {

// Four characters are copied into a register as memory holds them, which is how CPUID returns
// text.
uint32_t Word(const char* four) {
  uint32_t w;
  std::memcpy(&w, four, 4);
  return w;
}

// Leaf 0 with `vendor` spelled over EBX, EDX, ECX.
CpuidRegisters VendorLeaf(uint32_t max_leaf, const char* vendor) {
  // Characters 0–3 of the vendor go to EBX, 4–7 to EDX and 8–11 to ECX, so the brace order lists
  // offset 8 before offset 4.
  return {max_leaf, Word(vendor), Word(vendor + 8), Word(vendor + 4)};
}

// The 48 brand bytes of leaves 0x80000002..4; `brand` is padded with NULs.
void SetBrand(TableCpuid& cpuid, std::string brand) {
  // The brand is padded to 48 bytes, and each of the three leaves takes 16 of them in EAX, EBX,
  // ECX, EDX order.
  brand.resize(48, '\0');
  for (uint32_t i = 0; i < 3; ++i) {
    CpuidRegisters r;
    std::memcpy(&r.eax, brand.data() + i * 16, 4);
    std::memcpy(&r.ebx, brand.data() + i * 16 + 4, 4);
    std::memcpy(&r.ecx, brand.data() + i * 16 + 8, 4);
    std::memcpy(&r.edx, brand.data() + i * 16 + 12, 4);
    cpuid.Set(0x80000002u + i, r);
  }
}

// A guest of Microsoft's hypervisor: signature, interface and privileges.
TableCpuid HyperVGuest(const char* vendor, uint32_t max_hv_leaf, uint32_t privileges_ebx) {
  // Leaf 1 sets ECX bit 31, the hypervisor-present bit, and 0x40000000 carries the highest
  // hypervisor leaf and the signature. The tests vary the interface value in 0x40000001 and the
  // EBX of 0x40000003 separately.
  TableCpuid cpuid({{0, VendorLeaf(0x16, vendor)},
                    {1, {0, 0, 1u << 31, 0}},
                    {0x40000000u, {max_hv_leaf, Word("Micr"), Word("osof"), Word("t Hv")}},
                    {0x40000001u, {0x31237648u, 0, 0, 0}},
                    {0x40000003u, {0, privileges_ebx, 0, 0}}});
  return cpuid;
}

// Blanks and tabs are trimmed at the start, and newlines at the end as well; an all-blank string
// gives "".
std::string Trim(std::string s) {
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t\n");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// "key : value" of the first processor in /proc/cpuinfo.
std::optional<std::string> CpuinfoField(const std::string& key) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (Trim(line.substr(0, colon)) == key) return Trim(line.substr(colon + 1));
  }
  return std::nullopt;
}

// The flags are split on whitespace and matched whole, so one flag name inside a longer one does
// not count.
bool HasFlag(const std::string& flags, const std::string& flag) {
  std::istringstream in(flags);
  std::string f;
  while (in >> f) {
    if (f == flag) return true;
  }
  return false;
}

}  // namespace

// The vendor is read only when the highest basic leaf is above 0. 0x80000000 taken as a signed
// value is negative, so it gives unknown too, and vendors other than the two named ones map to
// kCpuVendorOther.
TEST(CpuidTables, VendorFromLeafZero) {
  struct Case {
    const char* name;
    CpuidRegisters leaf0;
    CpuVendor vendor;
  } cases[] = {
      {"Intel", VendorLeaf(0x16, "GenuineIntel"), kCpuVendorIntel},
      {"AMD", VendorLeaf(0x10, "AuthenticAMD"), kCpuVendorAmd},
      {"Hygon", VendorLeaf(0x0d, "HygonGenuine"), kCpuVendorOther},
      {"VIA", VendorLeaf(0x0a, "CentaurHauls"), kCpuVendorOther},
      {"no basic leaves", VendorLeaf(0, "GenuineIntel"), kCpuVendorUnknown},
      {"negative highest leaf", VendorLeaf(0x80000000u, "GenuineIntel"), kCpuVendorUnknown},
  };
  for (const auto& c : cases) {
    TableCpuid cpuid({{0, c.leaf0}});
    EXPECT_EQ(CpuVendorOf(cpuid), c.vendor) << c.name;
  }
  EXPECT_STREQ(CpuVendorName(kCpuVendorUnknown), "Unknown");
  EXPECT_STREQ(CpuVendorName(kCpuVendorIntel), "Intel");
  EXPECT_STREQ(CpuVendorName(kCpuVendorAmd), "AMD");
  EXPECT_STREQ(CpuVendorName(kCpuVendorOther), "Other");
  EXPECT_STREQ(CpuVendorName(kCpuVendorQualcomm), "Qualcomm");
  // An out-of-range vendor number gives the name "Unknown".
  EXPECT_STREQ(CpuVendorName(7), "Unknown");
}

// The brand ends at its first NUL but keeps leading and trailing blanks. Forty-eight non-NUL bytes
// give the full length, and an empty table gives "".
TEST(CpuidTables, BrandKeepsLeadingBlanksAndEndsAtNul) {
  TableCpuid cpuid;
  SetBrand(cpuid, std::string("       Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz\0junk", 51).substr(0, 48));
  EXPECT_EQ(CpuBrandOf(cpuid), "       Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz");
  SetBrand(cpuid, "AMD Ryzen 7 5800X 8-Core Processor             ");
  EXPECT_EQ(CpuBrandOf(cpuid), "AMD Ryzen 7 5800X 8-Core Processor             ");
  SetBrand(cpuid, "0123456789abcdef0123456789abcdef0123456789abcdef");  // all 48 bytes
  EXPECT_EQ(CpuBrandOf(cpuid).size(), 48u);
  EXPECT_EQ(CpuBrandOf(TableCpuid()), "");
}

// kCpuVendorIntel reads VMX from leaf 1 ECX bit 5, and kCpuVendorAmd reads SVM from leaf
// 0x80000001 ECX bit 2. Each ignores the other's bit, and any other vendor gives -1.
TEST(CpuidTables, VirtualizationSupportByVendor) {
  struct Case {
    const char* name;
    TableCpuid cpuid;
    int32_t support;
  } cases[] = {
      {"Intel with VMX", TableCpuid({{0, VendorLeaf(0x16, "GenuineIntel")}, {1, {0, 0, 1u << 5, 0}}}), 1},
      {"Intel without VMX", TableCpuid({{0, VendorLeaf(0x16, "GenuineIntel")}, {1, {0, 0, ~(1u << 5), 0}}}), 0},
      {"Intel's SVM bit means nothing",
       TableCpuid({{0, VendorLeaf(0x16, "GenuineIntel")}, {0x80000001u, {0, 0, 1u << 2, 0}}}), 0},
      {"AMD with SVM", TableCpuid({{0, VendorLeaf(0x10, "AuthenticAMD")}, {0x80000001u, {0, 0, 1u << 2, 0}}}), 1},
      {"AMD without SVM", TableCpuid({{0, VendorLeaf(0x10, "AuthenticAMD")}, {1, {0, 0, 1u << 5, 0}}}), 0},
      {"other vendor", TableCpuid({{0, VendorLeaf(0x10, "HygonGenuine")}, {1, {0, 0, ~0u, 0}}}), -1},
      {"unknown vendor", TableCpuid(), -1},
  };
  for (const auto& c : cases) EXPECT_EQ(VirtualizationSupportOf(c.cpuid), c.support) << c.name;
}

// Every part is required: the leaf-1 hypervisor bit, the signature, the interface value, a highest
// hypervisor leaf above 0x40000004 and EBX bit 11 (0x800) of 0x40000003. The CPU vendor plays no
// part.
TEST(CpuidTables, HyperVNeedsSignatureInterfaceAndPrivilege) {
  TableCpuid wrong_signature = HyperVGuest("GenuineIntel", 0x4000000B, 0x800);
  wrong_signature.Set(0x40000000u, {0x40000010, Word("KVMK"), Word("VMKV"), Word("M\0\0\0")});
  TableCpuid wrong_interface = HyperVGuest("GenuineIntel", 0x4000000B, 0x800);
  wrong_interface.Set(0x40000001u, {0x30237648u, 0, 0, 0});
  TableCpuid no_hypervisor_bit = HyperVGuest("GenuineIntel", 0x4000000B, 0x800);
  no_hypervisor_bit.Set(1, {0, 0, 0x7FFFFFFF, 0});
  struct Case {
    const char* name;
    TableCpuid cpuid;
    int32_t present;
  } cases[] = {
      {"Hyper-V guest", HyperVGuest("GenuineIntel", 0x4000000B, 0x800), 1},
      {"Hyper-V on another vendor", HyperVGuest("CentaurHauls", 0x40000006, 0xFFFF), 1},
      {"without the privilege bit", HyperVGuest("GenuineIntel", 0x4000000B, 0xFFFFF7FF), 0},
      {"highest leaf not above 0x40000004", HyperVGuest("GenuineIntel", 0x40000004, 0x800), 0},
      {"other hypervisor", wrong_signature, 0},
      {"other interface", wrong_interface, 0},
      {"no hypervisor bit", no_hypervisor_bit, 0},
      {"bare metal", TableCpuid({{0, VendorLeaf(0x16, "GenuineIntel")}}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(HyperVPresentOf(c.cpuid), c.present) << c.name;
}

// A present Hyper-V gives 1 whatever else holds. Otherwise support -1 gives -1, support 0 gives 0,
// and support 1 gives 1 only when the firmware flag is set.
TEST(CpuidTables, VtStateTable) {
  struct Case {
    int32_t hyperv, support;
    bool firmware;
    int32_t state;
  } cases[] = {
      {1, -1, false, 1}, {1, 0, false, 1}, {1, 1, false, 1},  // Hyper-V decides
      {0, -1, true, -1}, {0, 1, true, 1},  {0, 1, false, 0}, {0, 0, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VtStateOf(c.hyperv, c.support, c.firmware), c.state)
        << c.hyperv << " " << c.support << " " << c.firmware;
  }
}

// The cached process-wide answers come from the injected source.
TEST(CpuidInjected, OtherVendorUnderHyperV) {
  testing_support::TestSysroot sysroot;
  TableCpuid cpuid = HyperVGuest("CentaurHauls", 0x4000000B, 0x800);
  SetBrand(cpuid, "  VIA Nano processor");
  platform::SetCpuidSourceForTesting(&cpuid);
  CpuVendor vendor = kCpuVendorUnknown;
  std::string brand;
  GetCpuVendorAndBrand(vendor, brand);
  EXPECT_EQ(vendor, kCpuVendorOther);
  EXPECT_EQ(brand, "  VIA Nano processor");
  EXPECT_EQ(GetCpuBrandString(), brand);
  EXPECT_EQ(GetCpuVirtualizationSupport(), -1);
  EXPECT_EQ(IsHyperVPresent(), 1);
  EXPECT_EQ(GetVtState(), 1);

  // The summary takes the same vendor and brand, the hardware thread count, the memory figure from
  // MemoryGibOf and the sysroot's default architecture and version.
  HardwareSummary s = BuildHardwareSummary();
  EXPECT_EQ(s.cpu_vendor, "Other");
  EXPECT_EQ(s.cpu_model, "  VIA Nano processor");
  EXPECT_EQ(s.logical_processors, static_cast<int32_t>(std::thread::hardware_concurrency()));
  EXPECT_EQ(s.memory_gib, MemoryGibOf(platform::InstalledMemoryKiB(), platform::TotalMemoryBytes().value_or(0)));
  EXPECT_GT(s.memory_gib, 0);
  EXPECT_EQ(s.architecture, "x64");
  EXPECT_EQ(s.architecture_machine, "x64");
  EXPECT_EQ(s.system_version, "10.0.19045");
  EXPECT_EQ(HardwareSummaryRecord().cpu_model, s.cpu_model);

  // Computed once: a later source change does not show.
  TableCpuid intel({{0, VendorLeaf(0x16, "GenuineIntel")}, {1, {0, 0, 1u << 5, 0}}});
  platform::SetCpuidSourceForTesting(&intel);
  EXPECT_EQ(GetCpuVirtualizationSupport(), -1);
  EXPECT_EQ(IsHyperVPresent(), 1);
  // The injected source is cleared so that later tests read the host again.
  platform::SetCpuidSourceForTesting(nullptr);
}

TEST(CpuidInjected, OtherVendorWithoutHyperVHasNoVtState) {
  TableCpuid cpuid({{0, VendorLeaf(0x0d, "HygonGenuine")}, {1, {0, 0, 1u << 5, 0}}});
  platform::SetCpuidSourceForTesting(&cpuid);
  EXPECT_EQ(GetCpuVirtualizationSupport(), -1);
  EXPECT_EQ(IsHyperVPresent(), 0);
  // An other-vendor CPU has support -1, and with no Hyper-V that carries through VtStateOf to -1.
  EXPECT_EQ(GetVtState(), -1);
  platform::SetCpuidSourceForTesting(nullptr);
}

// On this machine: CPUID agrees with what Linux shows in /proc/cpuinfo.
TEST(HostCpu, AgreesWithProcCpuinfo) {
  auto vendor_id = CpuinfoField("vendor_id");
  auto flags = CpuinfoField("flags");
  if (!vendor_id || !flags) GTEST_SKIP() << "no x86 /proc/cpuinfo";
  const auto& host = platform::HostCpuid();
  CpuVendor vendor = CpuVendorOf(host);
  if (*vendor_id == "GenuineIntel") {
    EXPECT_EQ(vendor, kCpuVendorIntel);
  } else if (*vendor_id == "AuthenticAMD") {
    EXPECT_EQ(vendor, kCpuVendorAmd);
  } else {
    EXPECT_EQ(vendor, kCpuVendorOther);
  }
  // Bit 31 of leaf-1 ECX marks a guest, and Linux shows the same fact as the "hypervisor" flag.
  bool guest = ((host.Query(1).ecx >> 31) & 1) == 1;
  EXPECT_EQ(HasFlag(*flags, "hypervisor"), guest);
  if (auto model = CpuinfoField("model name")) {
    // The kernel keeps the brand it read at boot; a hypervisor may answer
    // user-mode CPUID differently (or the guest moved to another host).
    if (!guest) {
      EXPECT_EQ(Trim(GetCpuBrandString()), *model);
    } else if (Trim(GetCpuBrandString()) != *model) {
      RecordProperty("brand_mismatch_under_hypervisor", GetCpuBrandString() + " | " + *model);
    }
  }
  // Linux hides VMX/SVM when the firmware turned it off, never the reverse.
  if (HasFlag(*flags, "vmx") || HasFlag(*flags, "svm")) {
    EXPECT_EQ(VirtualizationSupportOf(host), 1);
    EXPECT_EQ(GetVtState(), 1);
  }
  if (vendor != kCpuVendorIntel && vendor != kCpuVendorAmd) {
    // For vendors without a VMX or SVM check, the VT state depends only on Hyper-V.
    EXPECT_EQ(GetVtState(), IsHyperVPresent() ? 1 : -1);
  }
}

// A non-zero installed KiB is rounded down to whole GiB: 16<<20 KiB gives 16, one KiB less gives
// 15. With installed 0, total bytes are rounded up: 15.5 GiB gives 16, and both zero give 0.
TEST(SystemInfo, MemoryRoundsDownFromInstalledAndUpFromTotal) {
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    uint64_t installed_kib, total_bytes;
    int32_t gib;
  } cases[] = {
      {16ull << 20, 1, 16},
      {(16ull << 20) - 1, 99 * kGiB, 15},
      {0, 15 * kGiB + kGiB / 2, 16},
      {0, 16 * kGiB, 16},
      {0, 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(MemoryGibOf(c.installed_kib, c.total_bytes), c.gib) << c.installed_kib;
}

TEST(SystemInfo, BaseBoardVendorCleanUp) {
  // All whitespace is removed and the "Manufacturer" heading dropped, so "Manu facturer" collapses
  // to the heading alone and gives "".
  EXPECT_EQ(CleanBaseBoardVendor("Manufacturer  \r\r\nASUSTeK COMPUTER INC.  \r\r\n\r\r\n"), "ASUSTeKCOMPUTERINC.");
  EXPECT_EQ(CleanBaseBoardVendor("Micro-Star International Co., Ltd.\n"), "Micro-StarInternationalCo.,Ltd.");
  EXPECT_EQ(CleanBaseBoardVendor("Manu facturer"), "");
  EXPECT_EQ(CleanBaseBoardVendor(""), "");

  QueryBaseBoardVendor();
  // QueryBaseBoardVendor fills the stored value from the sysroot's board text, passed through the
  // same clean-up.
  EXPECT_EQ(BaseBoardVendor(), CleanBaseBoardVendor(platform::BoardVendorText()));
}

// The version comes from the facts file. 10.0.88000 comes back as 10.0.22464, so the build number
// is not always passed through, and unreadable or empty facts give "".
TEST(SystemInfo, OsVersionFromMachineFactsWithBuildMasked) {
  testing_support::TestSysroot sysroot;
  EXPECT_EQ(GetOsVersionText(), "10.0.19045");
  struct Case {
    const char* facts;
    const char* text;
  } cases[] = {{"10.0.22631", "10.0.22631"}, {"6.1.7601", "6.1.7601"}, {"10.0.88000", "10.0.22464"},
               {"garbage", ""},              {"", ""}};
  for (const auto& c : cases) {
    sysroot.WriteJson("facts.json", {{"windows_version", c.facts}});
    EXPECT_EQ(GetOsVersionText(), c.text) << c.facts;
  }
}

TEST(SystemInfo, ArchitectureNames) {
  testing_support::TestSysroot sysroot;
  EXPECT_EQ(GetArchitectureName(false), "x64");
  EXPECT_EQ(GetArchitectureName(true), "x64");
  sysroot.WriteJson("facts.json", {{"architecture", "x64"}, {"native_architecture", "ARM64"}});
  // With true, the native architecture shows through only when it is ARM64, which
  // GetNativeProcessorArchitecture reports as 12; an x86 process on x64 stays "x86".
  EXPECT_EQ(GetArchitectureName(true), "ARM64");
  EXPECT_EQ(GetArchitectureName(false), "x64");
  EXPECT_EQ(GetNativeProcessorArchitecture(true), 12);
  sysroot.WriteJson("facts.json", {{"architecture", "x86"}, {"native_architecture", "x64"}});
  EXPECT_EQ(GetArchitectureName(true), "x86");  // only an ARM64 machine shows through
  sysroot.WriteJson("facts.json", {{"architecture", "IA64"}});
  EXPECT_EQ(GetArchitectureName(false), "IA64");
  sysroot.WriteJson("facts.json", {{"architecture", "ARM"}});
  EXPECT_EQ(GetArchitectureName(false), "ARM");
  sysroot.WriteJson("facts.json", {{"architecture", "riscv"}});
  EXPECT_EQ(GetArchitectureName(false), "Unknown");
}

// The drive letter must be upper case for IsNtfsOrRefsDrive, though GetVolumeFileSystemName takes
// either case. The file-system name must be exactly NTFS or ReFS in any case, so "rEfS" passes and
// "NTFSX" does not.
TEST(SystemInfo, NtfsOrRefsNeedsAnUpperCaseLetter) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("drives.json", {{"D", {{"fs", "rEfS"}}}, {"E", {{"fs", "FAT32"}}}, {"F", {{"fs", "NTFSX"}}}});
  EXPECT_EQ(GetVolumeFileSystemName('C'), "NTFS") << "the host folder of C: sits on a native file system";
  EXPECT_EQ(GetVolumeFileSystemName('c'), "NTFS");
  EXPECT_FALSE(GetVolumeFileSystemName('Q'));
  struct Case {
    char letter;
    bool ntfs_or_refs;
  } cases[] = {{'C', true}, {'c', false}, {'D', true}, {'E', false}, {'F', false}, {'Q', false}, {'1', false}};
  for (const auto& c : cases) EXPECT_EQ(IsNtfsOrRefsDrive(c.letter), c.ntfs_or_refs) << c.letter;
}

TEST(SystemInfo, UsbDriveFromTheVolumeBus) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("drives.json", {{"D", {{"usb", true}}}, {"E", {{"usb", false}}}});
  // Both cases of a drive letter find the same drive entry.
  EXPECT_TRUE(IsUsbDrive('D'));
  EXPECT_TRUE(IsUsbDrive('d'));
  EXPECT_FALSE(IsUsbDrive('E'));
  EXPECT_FALSE(IsUsbDrive('Q'));
}

// A pre-existing velmars_temp.txt is left with its text and is still the only entry, so the probe
// file uses another name and is removed. An empty drive object maps D: to a sysroot folder.
TEST(SystemInfo, CanWriteToDriveProbesAndLeavesNoFile) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("drives.json", {{"D", nlohmann::json::object()},
                                    {"E", {{"path", "/nonexistent/velmars-drive"}}},
                                    {"S", {{"path", "/sys/kernel"}}}});
  fs::path c = sysroot.Host("C:\\");
  std::ofstream(c / "velmars_temp.txt") << "user data";
  EXPECT_TRUE(CanWriteToDrive('C'));
  EXPECT_TRUE(CanWriteToDrive('D'));
  std::ifstream in(c / "velmars_temp.txt");
  std::string text;
  std::getline(in, text);
  EXPECT_EQ(text, "user data");
  EXPECT_EQ(std::distance(fs::directory_iterator(c), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_empty(sysroot.Host("D:\\")));

  EXPECT_FALSE(CanWriteToDrive('E'));  // root missing
  EXPECT_FALSE(CanWriteToDrive('Q'));  // no such drive
  if (fs::is_directory("/sys/kernel")) {
    EXPECT_FALSE(CanWriteToDrive('S'));  // nothing can be created there
  }
  // The root is made read-only for the probe and then given back full rights, so the sysroot can
  // remove it afterwards.
  fs::permissions(sysroot.Host("D:\\"), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(CanWriteToDrive('D'));  // read-only root
  fs::permissions(sysroot.Host("D:\\"), fs::perms::owner_all);
  EXPECT_TRUE(fs::is_empty(sysroot.Host("D:\\")));
}

// Standard output and error come back together in one string. A command that cannot run, or an
// empty one, gives "".
TEST(SystemInfo, RunCommandCaptureOutputGivesTextOrEmpty) {
  testing_support::TestSysroot sysroot;
  EXPECT_EQ(RunCommandCaptureOutput(R"(/bin/sh -c "echo out; echo err >&2")"), "out\nerr\n");
  EXPECT_EQ(RunCommandCaptureOutput("wmic BaseBoard get Manufacturer"), "");
  EXPECT_EQ(RunCommandCaptureOutput(""), "");
}

// The value is a qword named VDIImageDiscType under the Other component key. While the answer is 0
// it is read again on each call, so the later writes are seen.
TEST(SystemInfo, VdiImageDiscTypeIsReadUntilFoundThenKept) {
  testing_support::TestSysroot sysroot;
  MultiInst::Instance().InitForProgram("PlayHarbor", "");
  std::string key = MultiInst::Instance().GetRegistryKey(ComponentType::Other);
  EXPECT_EQ(GetVdiImageDiscType(), 0);
  EXPECT_EQ(GetVdiImageDiscType(), 0);
  // A REG_SZ of that name is not the value.
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, key, "VDIImageDiscType", "2"));
  EXPECT_EQ(GetVdiImageDiscType(), 0);
  ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, key, "VDIImageDiscType", 0x100000003ull));
  // Only the low 32 bits count, so 0x100000003 gives 3.
  EXPECT_EQ(GetVdiImageDiscType(), 3);  // low 32 bits
  ASSERT_TRUE(WriteRegistryQword(HKEY_LOCAL_MACHINE, key, "VDIImageDiscType", 5));
  // Once a non-zero answer was found it is kept, and the later write of 5 is not read.
  EXPECT_EQ(GetVdiImageDiscType(), 3);  // kept for the process
}
