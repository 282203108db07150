// Stand-in for a program of the installed product or of the system that
// only has to have been run (the uninstaller, regsvr32, the context-menu
// app): records its argv and working folder in
// <sysroot>/standins/<own file name>.jsonl and exits 0.
#include <string>

#include "standin_common.h"

int main(int argc, char** argv) {
  std::error_code ec;
  const std::string name = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  nlohmann::json line = standin::Invocation(argc, argv);
  line["program"] = name;
  standin::Record(name + ".jsonl", line);
  return 0;
}
