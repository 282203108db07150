// Facts about the machine and the product that the diagnosis report prints:
// a process's private memory, the Windows edition text, the processor and
// board names, the memory text, the graphics list, the user's performance
// mode and the labelled list of all of them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/facts.h"
#include "platform/process.h"

namespace feedback {

// (label, value) pairs, in the report's order; UTF-8.
using SystemInfoList = std::vector<std::pair<std::string, std::string>>;

// The process's private memory in KiB (rounded down); 0 when its address
// space cannot be read.
uint64_t GetProcessPrivateMemoryKb(const platform::proc::Process& process);

// "Microsoft Windows " + edition + bitness + " " + release. Edition: major
// 10 gives "10" below build 22000 and "11" from it on; major 6 gives "7",
// "8", "8.1" for minor 1, 2, 3; otherwise nothing. Bitness: " 64位" for the
// x64 architecture code 9, " 32位" for x86 (0), nothing else. Release: the
// display version when not empty, else the release id.
std::string OsNameTextOf(const platform::WindowsVersion& version, uint16_t native_architecture,
                         std::string_view display_version, std::string_view release_id);
// The machine's: version from the facts, the native architecture, and
// "DisplayVersion" / "ReleaseId" under HKLM
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion".
std::string GetOsNameText();

// The processor's name (the CPUID brand without its padding); "" unknown.
std::string ProcessorNameText();
// The base board's product name (DMI board_name); "" unknown.
std::string BaseBoardProductText();

// "{}GB（可用）/ {}GB（总内存）" with the available memory in GiB rounded
// down and the total rounded up; "" when the total is 0.
std::string MemoryTextOf(uint64_t available_bytes, uint64_t total_bytes);
std::string MemoryText();

// HKCU "SOFTWARE\Corvane\PlayHarbor\Settings\Common" "PerformanceMode" as
// an 8-byte REG_QWORD: low 32 bits 0 "高", 1 "中", 2 "低", 3 "自定义";
// anything else "".
std::string GetPerformanceModeText();

// Where the report gets the graphics facts of the installed platform (the
// graphics detector): a wait until they are read, and the OpenGL version.
// Without a source both do nothing / give "".
struct GraphicsFactsSource {
  std::function<void()> wait_opengl_info;
  std::function<std::string()> opengl_version;
};
void SetGraphicsFactsSource(GraphicsFactsSource source);
const GraphicsFactsSource& GetGraphicsFactsSource();

// The nine labelled facts: "操作系统", "CPU型号", "主板", "内存", "显卡型号",
// "OpenGL版本", "科文掌玩云舟版本", "科文掌玩云舟路径", "性能配置".
SystemInfoList CollectSystemInfo();

}  // namespace feedback
