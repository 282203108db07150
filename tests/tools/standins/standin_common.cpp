#include "standin_common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/sysroot.h"

namespace standin {

// On a read_symlink error the path is empty, and so is its parent.
std::filesystem::path ProgramDir() {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
}

// An unset or empty VELMARS_SYSROOT defers to platform::SysrootPath(). A set one counts only while
// it is an existing directory, so this yields nullopt after a test deletes it.
std::optional<std::filesystem::path> MachineFolder() {
  const char* root = std::getenv("VELMARS_SYSROOT");
  if (!root || !*root) return platform::SysrootPath();
  std::error_code ec;
  if (!std::filesystem::is_directory(root, ec)) return std::nullopt;
  return std::filesystem::path(root);
}

void Record(const std::string& file, const nlohmann::json& line) {
  std::optional<std::filesystem::path> machine = MachineFolder();
  if (!machine) return;
  // A plain mkdir: it fails if the machine goes meanwhile.
  std::filesystem::path dir = *machine / "standins";
  ::mkdir(dir.c_str(), 0755);
  std::string text = line.dump() + "\n";
  // O_APPEND puts each single-line write at the end of the file, even when several processes
  // record into the same file; O_CLOEXEC keeps the descriptor out of programs started later.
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
  // "cwd" is empty when current_path fails.
  return {{"argv", args}, {"cwd", std::filesystem::current_path(ec).string()}, {"pid", ::getpid()}};
}

}  // namespace standin
