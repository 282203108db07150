#include "standin_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/sysroot.h"

namespace standin {

std::filesystem::path ProgramDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

void Record(const std::string& file, const nlohmann::json& line) {
  // A stand-in that outlives its test must not bring back the removed
  // machine (SysrootPath() would make it again): only the record folder is
  // made, never the sysroot itself.
  const char* root = std::getenv("VELMARS_SYSROOT");
  std::error_code ec;
  if (root && *root && !std::filesystem::is_directory(root, ec)) return;
  std::filesystem::path dir = platform::SysrootPath() / "standins";
  std::filesystem::create_directory(dir, ec);
  std::string text = line.dump() + "\n";
  int fd = ::open((dir / file).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, text.data(), text.size());
  (void)ignored;
  ::close(fd);
}

nlohmann::json Invocation(int argc, char** argv) {
  nlohmann::json args = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
  std::error_code ec;
  return {{"argv", args}, {"cwd", std::filesystem::current_path(ec).string()}, {"pid", ::getpid()}};
}

}  // namespace standin
