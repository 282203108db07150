// The installer's command line. The first byte chooses: even, the rest is
// the argument list (pieces between NUL bytes, the first being the
// program); odd, the rest is one Windows command line, split as a child
// process would split it, then parsed.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "global_config/g_config.h"
#include "platform/process.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> argv;
  if (data[0] & 1) {
    argv = platform::proc::SplitCommandLine(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    argv = fuzz_support::SplitAtNul(data + 1, size - 1);
  }
  GConfig config;
  config.SetCommandLine(argv);
  config.ParseCmd();
  config.InitRid();
  // "from-source" is JSON merged into the configuration.
  config.ApplyInstallJson(config.cmd_parser.GetText("from-source").value_or(""),
                          config.cmd_parser.Exist("from-source"));
  return 0;
}
