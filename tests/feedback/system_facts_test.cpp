/*
 * Tests the system facts gathered for diagnoses: the OS name text, GPU hardware-ID parsing, GPU
 * enumeration from a sysfs-like PCI tree, memory and performance-mode texts, the nine-item system
 * info list, system and per-process CPU usage, and private memory. Pure formatting functions are
 * checked with tables of inputs. Readers that use the machine are checked through a TestSysroot
 * that supplies facts.json and registry values. FakePciBus builds the devices and module folders
 * that EnumGpuDevices reads. The CPU usage functions keep state between calls, so the order of
 * calls in those tests matters.
 */
#include "common/feedback/diagnosis/system_facts.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "common/feedback/diagnosis/cpu_usage.h"
#include "common/feedback/diagnosis/gpu_devices.h"
#include "foundation/product_env.h"
#include "foundation/registry.h"
#include "platform/registry.h"
#include "support/test_sysroot.h"

namespace {

namespace fs = std::filesystem;
using feedback::GpuVendor;

// Build 22000 and later gives Windows 11, and major 6 with minor 1, 2 or 3 gives 7, 8 or 8.1.
// Other versions leave the name empty, hence the double space. Architecture 9 gives 64位, 0 gives
// 32位 and 12 gives no bitness word. The display version wins over the release id, and with both
// empty a trailing space remains.
TEST(OsNameTextTest, EditionBitnessAndRelease) {
  struct Case {
    platform::WindowsVersion version;
    uint16_t architecture;
    const char* display_version;
    const char* release_id;
    const char* expected;
  } cases[] = {
      {{10, 0, 22631}, 9, "23H2", "2009", "Microsoft Windows 11 64位 23H2"},
      {{10, 0, 18363}, 9, "", "1909", "Microsoft Windows 10 64位 1909"},
      {{10, 0, 21999}, 0, "21H2", "", "Microsoft Windows 10 32位 21H2"},
      {{10, 0, 22000}, 12, "21H2", "", "Microsoft Windows 11 21H2"},
      {{6, 1, 7601}, 9, "", "", "Microsoft Windows 7 64位 "},
      {{6, 2, 9200}, 0, "", "", "Microsoft Windows 8 32位 "},
      {{6, 3, 9600}, 9, "", "", "Microsoft Windows 8.1 64位 "},
      {{6, 0, 6002}, 9, "", "", "Microsoft Windows  64位 "},
      {{5, 1, 2600}, 0, "", "", "Microsoft Windows  32位 "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feedback::OsNameTextOf(c.version, c.architecture, c.display_version, c.release_id), c.expected)
        << c.version.major << "." << c.version.minor << "." << c.version.build;
  }
}

// Version and architecture come from facts.json, the release from the registry; once
// DisplayVersion is written it takes precedence over ReleaseId.
TEST(OsNameTextTest, ReadsFactsAndRegistryOfTheMachine) {
  testing_support::TestSysroot sysroot;
  sysroot.WriteJson("facts.json", {{"windows_version", "10.0.22631"}, {"architecture", "x64"}});
  const char* key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, key, "ReleaseId", "2009"));
  EXPECT_EQ(feedback::GetOsNameText(), "Microsoft Windows 11 64位 2009");
  ASSERT_TRUE(WriteRegistryString(HKEY_LOCAL_MACHINE, key, "DisplayVersion", "23H2"));
  EXPECT_EQ(feedback::GetOsNameText(), "Microsoft Windows 11 64位 23H2");
  // The bitness is the machine's own, not what this process sees.
  sysroot.WriteJson("facts.json", {{"windows_version", "10.0.19045"}, {"architecture", "x64"},
                                   {"native_architecture", "ARM64"}});
  // native_architecture ARM64 wins over x64, and, as with 12 in the table, no bitness word is
  // printed.
  EXPECT_EQ(feedback::GetOsNameText(), "Microsoft Windows 10 23H2");
}

// Only uppercase "VEN_" and "DEV_" are recognised. A vendor id is taken only when four hex digits
// follow, so "VEN_QCOM" still maps to its vendor value but yields no vendor id. With two VEN_
// entries, the invalid first one is skipped and the second, "10de", is returned as written while
// the vendor is Other. "DEV_12" is too short to give a device id.
TEST(GpuHardwareIdTest, VendorAndIds) {
  struct Case {
    const char* hardware_id;
    GpuVendor vendor;
    const char* vendor_id;
    const char* device_id;
  } cases[] = {
      {"PCI\\VEN_10DE&DEV_2484&SUBSYS_146710DE", GpuVendor::Nvidia, "10DE", "2484"},
      {"PCI\\VEN_1002&DEV_73BF", GpuVendor::Amd, "1002", "73BF"},
      {"PCI\\VEN_8086&DEV_9A49&SUBSYS_00000000", GpuVendor::Intel, "8086", "9A49"},
      {"PCI\\VEN_5143&DEV_0636", GpuVendor::Qualcomm, "5143", "0636"},
      {"ACPI\\VEN_QCOM&DEV_043A", GpuVendor::Qualcomm, "", "043A"},
      {"PCI\\VEN_1AF4&DEV_1050", GpuVendor::Other, "1AF4", "1050"},
      {"pci\\ven_10de&dev_2484", GpuVendor::Other, "", ""},
      {"ROOT\\BasicDisplay", GpuVendor::Other, "", ""},
      {"VEN_10D", GpuVendor::Other, "", ""},
      {"", GpuVendor::Other, "", ""},
      {"PCI\\VEN_ZZZZ&VEN_10de&DEV_12", GpuVendor::Other, "10de", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feedback::GpuVendorFromHardwareId(c.hardware_id), c.vendor) << c.hardware_id;
    EXPECT_EQ(feedback::ExtractVendorId(c.hardware_id), c.vendor_id) << c.hardware_id;
    EXPECT_EQ(feedback::ExtractDeviceId(c.hardware_id), c.device_id) << c.hardware_id;
  }
}

// A sysfs tree of PCI devices in a temporary folder.
class FakePciBus {
 public:
  // The folder is named by pid and cleared first, so a leftover from an earlier run with the same
  // pid does not leak into the tree.
  FakePciBus() : root_(fs::temp_directory_path() / ("pci-" + std::to_string(::getpid()))) {
    fs::remove_all(root_);
    fs::create_directories(devices());
    fs::create_directories(drivers());
    fs::create_directories(modules());
  }
  ~FakePciBus() { fs::remove_all(root_); }
  fs::path devices() const { return root_ / "devices"; }
  fs::path drivers() const { return root_ / "drivers"; }
  fs::path modules() const { return root_ / "module"; }

  // Writes class, vendor and device as "0x" hex lines, as sysfs does. A driver turns "driver" into
  // a symlink to a folder named after it under drivers. A version goes to module/<driver>/version,
  // where the enumerator reads the driver version.
  void Add(const std::string& address, const std::string& cls, const std::string& vendor, const std::string& device,
           const std::string& driver = "", const std::string& version = "") {
    fs::path dir = devices() / address;
    fs::create_directories(dir);
    Write(dir / "class", cls);
    Write(dir / "vendor", vendor);
    Write(dir / "device", device);
    Write(dir / "subsystem_vendor", "0x1462");
    Write(dir / "subsystem_device", "0x3895");
    if (!driver.empty()) {
      fs::create_directories(drivers() / driver);
      fs::create_directory_symlink(drivers() / driver, dir / "driver");
      if (!version.empty()) {
        fs::create_directories(modules() / driver);
        Write(modules() / driver / "version", version);
      }
    }
  }

 private:
  // Each value ends with a newline, as sysfs files do; the expected results show it trimmed by the
  // reader.
  static void Write(const fs::path& file, const std::string& text) { std::ofstream(file) << text << "\n"; }
  fs::path root_;
};

// Only class 0x03xxxx counts: the 0x040300 device is left out, while 0x038000 stays even without a
// driver. Results come in bus address order, so 0000:00:02.0 comes first. A description is a
// vendor name, "Device" and the uppercase device id. A driver without a module version gives an
// empty version.
TEST(GpuDevicesTest, DisplayClassDevicesOfThePciBus) {
  FakePciBus bus;
  bus.Add("0000:01:00.0", "0x030000", "0x10de", "0x2484", "nvidia", "535.54.03");
  bus.Add("0000:00:02.0", "0x030000", "0x8086", "0x9a49", "i915");
  bus.Add("0000:00:1f.3", "0x040300", "0x8086", "0xa0c8", "snd_hda_intel");
  bus.Add("0000:02:00.0", "0x038000", "0x10de", "0x2484");

  auto devices = feedback::EnumGpuDevices(bus.devices(), bus.modules());
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(devices[0].description, "Intel Corporation Device 9A49");
  EXPECT_EQ(devices[0].vendor, GpuVendor::Intel);
  EXPECT_EQ(devices[0].driver_version, "");
  EXPECT_EQ(devices[1].description, "NVIDIA Corporation Device 2484");
  EXPECT_EQ(devices[1].vendor, GpuVendor::Nvidia);
  EXPECT_EQ(devices[1].vendor_id, "10DE");
  EXPECT_EQ(devices[1].device_id, "2484");
  EXPECT_EQ(devices[1].driver_version, "535.54.03");
  EXPECT_EQ(devices[1].driver_date, "");

  // One line per device, each the description followed by "()", joined by newlines with no
  // trailing newline.
  EXPECT_EQ(feedback::GetGpuListText(devices),
            "Intel Corporation Device 9A49()\nNVIDIA Corporation Device 2484()\nNVIDIA Corporation Device 2484()");
  // Two outputs of one adapter model are named once, in byte order.
  EXPECT_EQ(feedback::DisplayAdapterNames(devices),
            (std::vector<std::string>{"Intel Corporation Device 9A49", "NVIDIA Corporation Device 2484"}));
}

// Missing folders give an empty list, not an error.
TEST(GpuDevicesTest, NoBusGivesNothing) {
  auto devices = feedback::EnumGpuDevices("/nonexistent/pci", "/nonexistent/module");
  EXPECT_TRUE(devices.empty());
  EXPECT_EQ(feedback::GetGpuListText(devices), "");
  EXPECT_TRUE(feedback::DisplayAdapterNames(devices).empty());
}

// 6.2 of 15.8 GiB gives "6GB" and "16GB". A total of 0.001 GiB still rounds up to 1GB. A total of
// zero gives an empty text, whatever is available.
TEST(MemoryTextTest, AvailableRoundedDownTotalRoundedUp) {
  constexpr double kGiB = 1024.0 * 1024 * 1024;
  struct Case {
    double available_gib, total_gib;
    const char* expected;
  } cases[] = {
      {6.2, 15.8, "6GB（可用）/ 16GB（总内存）"},
      {0.5, 1.0, "0GB（可用）/ 1GB（总内存）"},
      {8.0, 16.0, "8GB（可用）/ 16GB（总内存）"},
      {0.0, 0.001, "0GB（可用）/ 1GB（总内存）"},
      {3.0, 0.0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feedback::MemoryTextOf(static_cast<uint64_t>(c.available_gib * kGiB),
                                     static_cast<uint64_t>(c.total_gib * kGiB)),
              c.expected);
  }
  EXPECT_NE(feedback::MemoryText(), "");  // this machine has memory
}

// 0 to 3 map to 高, 中, 低 and 自定义; any other value gives empty. 0x100000001 gives 中 like 1, so only
// the low 32 bits decide, while 0xFFFFFFFF matches nothing. A missing value, a DWORD, or a QWORD
// of four bytes all give an empty text.
TEST(PerformanceModeTest, OnlyAnEightByteQword) {
  testing_support::TestSysroot sysroot;
  const char* key = "SOFTWARE\\Corvane\\PlayHarbor\\Settings\\Common";
  EXPECT_EQ(feedback::GetPerformanceModeText(), "");
  struct Case {
    uint64_t value;
    const char* expected;
  } cases[] = {{0, "高"}, {1, "中"}, {2, "低"}, {3, "自定义"}, {4, ""}, {0x100000001ull, "中"}, {0xFFFFFFFFull, ""}};
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteRegistryQword(HKEY_CURRENT_USER, key, "PerformanceMode", c.value));
    EXPECT_EQ(feedback::GetPerformanceModeText(), c.expected) << c.value;
  }
  ASSERT_EQ(platform::reg::SetValue(HKEY_CURRENT_USER, key, "PerformanceMode", platform::reg::kRegDword,
                                    std::string("\x01\x00\x00\x00", 4)),
            platform::reg::kSuccess);
  EXPECT_EQ(feedback::GetPerformanceModeText(), "");
  ASSERT_EQ(platform::reg::SetValue(HKEY_CURRENT_USER, key, "PerformanceMode", platform::reg::kRegQword,
                                    std::string("\x01\x00\x00\x00", 4)),
            platform::reg::kSuccess);
  EXPECT_EQ(feedback::GetPerformanceModeText(), "");
}

// The labels and their order are fixed. The OpenGL version comes from the graphics facts source,
// set here to a fixed string and cleared at the end so that other tests get the default. The
// emulator path must exist as a folder inside the sysroot.
TEST(SystemInfoTest, NineLabelsInOrder) {
  testing_support::TestSysroot sysroot;
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().InitForProgram("PlayHarbor", "C:\\PH\\Application\\5.1.0.2\\PlayHarborInstaller.exe");
  feedback::SetGraphicsFactsSource({nullptr, [] { return std::string("4.6.0 NVIDIA 535"); }});
  auto info = feedback::CollectSystemInfo();
  std::vector<std::string> labels;
  for (const auto& [label, value] : info) labels.push_back(label);
  EXPECT_EQ(labels, (std::vector<std::string>{"操作系统", "CPU型号", "主板", "内存", "显卡型号", "OpenGL版本",
                                              "科文掌玩云舟版本", "科文掌玩云舟路径", "性能配置"}));
  EXPECT_EQ(info[0].second, "Microsoft Windows 10 64位 ");
  EXPECT_EQ(info[5].second, "4.6.0 NVIDIA 535");
  EXPECT_EQ(info[6].second, MultiInst::Instance().GetMainVersion());
  EXPECT_EQ(info[7].second, MultiInst::Instance().GetComponentVersionDirectory(ComponentType::PlayHarborEmulator));
  EXPECT_TRUE(fs::is_directory(sysroot.Host(info[7].second)));
  feedback::SetGraphicsFactsSource({});
  MultiInst::Instance().ResetForTesting();
}

// Usage is 100 minus the idle share of the total delta. From {10,30} to {13,40}, idle grew by 3 of
// a total of 10, so usage is 70. A zero total delta, as in the third case, gives 100.
TEST(CpuUsageTest, SystemUsageBetweenReadings) {
  struct Case {
    uint64_t previous_idle, previous_total, idle, total;
    int expected;
  } cases[] = {
      {0, 0, 750, 1000, 25},  {750, 1000, 1000, 2000, 75}, {100, 1000, 100, 1000, 100},
      {0, 0, 0, 1000, 100},   {0, 0, 1000, 1000, 0},       {10, 30, 13, 40, 70},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(feedback::SystemCpuUsageBetween(c.previous_idle, c.previous_total, c.idle, c.total), c.expected);
  }
}

// The first call measures against zero: 600 idle of 1000 gives 39, not 40. The next call measures
// against that reading: idle 100 of total 200 gives 50. The nullopt call keeps {700,1200}, so
// {800,1400} again gives 50. The call without an argument reads this machine.
TEST(CpuUsageTest, FirstReportSinceStartThenSinceLast) {
  // Single precision truncates 1 - 0.6 to 39.99...
  EXPECT_EQ(feedback::SystemCpuUsage(feedback::SystemTimesReading{600, 1000}), 39);
  EXPECT_EQ(feedback::SystemCpuUsage(feedback::SystemTimesReading{700, 1200}), 50);
  // A failed reading gives -1 and keeps the previous values.
  EXPECT_EQ(feedback::SystemCpuUsage(std::nullopt), -1);
  EXPECT_EQ(feedback::SystemCpuUsage(feedback::SystemTimesReading{800, 1400}), 50);
  int machine = feedback::SystemCpuUsage();
  EXPECT_GE(machine, 0);
  EXPECT_LE(machine, 100);
}

// A pid with no earlier sample returns -1 and records nothing. For its own pid, the sampler takes
// a sample and sleeps through the callback until 250 ms later. It may sleep once more if the tick
// count has not yet passed 250 ms.
TEST(CpuUsageTest, ProcessSamplerNeedsTwoSamplesAndPruneKeepsLive) {
  EXPECT_EQ(feedback::ProcessCpuSampler(0), -1);
  EXPECT_FALSE(feedback::HasCpuSample(0));
  uint32_t self = static_cast<uint32_t>(::getpid());
  int sleeps = 0;
  int usage = feedback::ProcessCpuSampler(self, [&](std::chrono::steady_clock::time_point until) {
    ++sleeps;
    std::this_thread::sleep_until(until);
  });
  // The first sample only records the times; the second comes 250 ms on,
  // which may still not be "more than 250 ms" by the tick count.
  EXPECT_GE(sleeps, 1);
  EXPECT_LE(sleeps, 2);
  EXPECT_GE(usage, 0);
  EXPECT_LE(usage, 100);
  // An empty live set prunes nothing; a set without us forgets our record.
  feedback::PruneCpuSamples({});
  EXPECT_TRUE(feedback::HasCpuSample(self));
  feedback::PruneCpuSamples({self + 1});
  EXPECT_FALSE(feedback::HasCpuSample(self));
}

// The 8 MiB block is written with 1s, so its pages count as private: at least 8 × 1024 KB. Reading
// block[100] afterwards keeps the vector in use past the measurement.
TEST(PrivateMemoryTest, OwnProcessHasPrivateMemory) {
  std::unique_ptr<platform::proc::Process> self = platform::proc::Process::Open(::getpid());
  ASSERT_TRUE(self);
  std::vector<char> block(8 << 20, 1);  // 8 MiB touched
  uint64_t kb = feedback::GetProcessPrivateMemoryKb(*self);
  EXPECT_GE(kb, 8u * 1024);
  EXPECT_EQ(block[100], 1);
}

}  // namespace
