// Writes {"argv", "uid", "gid", "groups", "home", "cwd", "sysroot",
// "open_fds"} as JSON to $ARGV_ECHO_OUT, sleeps
// $ARGV_ECHO_SLEEP_MS, then exits with $ARGV_ECHO_EXIT (default 0).
#include <dirent.h>
#include <unistd.h>

#include <vector>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

int main(int argc, char** argv) {
  nlohmann::json doc;
  doc["argv"] = nlohmann::json::array();
  for (int i = 0; i < argc; ++i) doc["argv"].push_back(argv[i]);
  // These are the effective ids, not the real ones.
  doc["uid"] = ::geteuid();
  doc["gid"] = ::getegid();
  // getgroups with a size of 0 only returns the count. The second call fills the vector, and its
  // result trims it.
  std::vector<gid_t> groups(static_cast<size_t>(::getgroups(0, nullptr)));
  groups.resize(static_cast<size_t>(::getgroups(static_cast<int>(groups.size()), groups.data())));
  doc["groups"] = groups;
  const char* home = std::getenv("HOME");
  doc["home"] = home ? home : "";
  // Descriptors it was given beyond stdin, stdout and stderr.
  doc["open_fds"] = nlohmann::json::array();
  // Entries "." and ".." are skipped. The descriptor that opendir itself holds is excluded, so
  // only inherited descriptors are listed.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd > 2 && fd != own) {
        char target[256] = {};
        // readlink adds no terminator, so n bounds the string. Targets longer than 255 bytes are
        // cut, and a failure gives "?".
        ssize_t n = ::readlink(("/proc/self/fd/" + std::string(e->d_name)).c_str(), target, sizeof(target) - 1);
        doc["open_fds"].push_back(n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string("?"));
      }
    }
    ::closedir(dir);
  }
  char cwd[4096] = {};
  doc["cwd"] = ::getcwd(cwd, sizeof(cwd)) ? cwd : "";
  const char* sysroot = std::getenv("VELMARS_SYSROOT");
  doc["sysroot"] = sysroot ? sysroot : "";
  if (const char* out = std::getenv("ARGV_ECHO_OUT")) {
    // Writing a .tmp file and renaming it means a test polling ARGV_ECHO_OUT never reads
    // half-written JSON.
    std::string tmp = std::string(out) + ".tmp";
    std::ofstream(tmp) << doc.dump();
    std::rename(tmp.c_str(), out);
  }
  // The sleep comes after the output, so a test can read the file while this process still runs.
  if (const char* ms = std::getenv("ARGV_ECHO_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
  }
  // A non-numeric value gives atoi's 0.
  const char* code = std::getenv("ARGV_ECHO_EXIT");
  return code ? std::atoi(code) : 0;
}
