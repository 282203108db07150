// The configuration block appended to the installer's file. The first byte
// chooses: even, the rest is the whole file as found on disk; odd, the rest
// is a block that gets a correct trailer, so that the configuration reader
// behind the digest check is reached too.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include "fuzz_support.h"
#include "global_config/appended_block.h"
#include "global_config/g_config.h"
#include "platform/winpath.h"

namespace {

constexpr char kProgram[] = "C:\\fuzz\\PlayHarborInstaller.exe";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = std::filesystem::create_directories(platform::winpath::ToHost(kProgram)->parent_path());
  (void)ready;
  if (size == 0) return 0;
  const bool with_trailer = data[0] & 1;
  std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string block = content;
  if (with_trailer) content += MakeInstallConfigTrailer(block);
  const std::filesystem::path host = *platform::winpath::ToHost(kProgram);
  {
    std::ofstream out(host, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }

  std::optional<std::string> text = ReadAppendedInstallConfig(host.string());
  if (with_trailer && !block.empty() && text != block.substr(0, block.find('\0'))) std::abort();

  GConfig config;
  config.own_file_path = kProgram;
  config.ReadInstallConfig();
  config.ApplyInstallJson("", false);
  config.InitRid();
  return 0;
}
