// Writes {"argv", "uid", "cwd", "sysroot"} as JSON to $ARGV_ECHO_OUT, sleeps
// $ARGV_ECHO_SLEEP_MS, then exits with $ARGV_ECHO_EXIT (default 0).
#include <unistd.h>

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
  doc["uid"] = ::geteuid();
  char cwd[4096] = {};
  doc["cwd"] = ::getcwd(cwd, sizeof(cwd)) ? cwd : "";
  const char* sysroot = std::getenv("VELMARS_SYSROOT");
  doc["sysroot"] = sysroot ? sysroot : "";
  if (const char* out = std::getenv("ARGV_ECHO_OUT")) {
    std::string tmp = std::string(out) + ".tmp";
    std::ofstream(tmp) << doc.dump();
    std::rename(tmp.c_str(), out);
  }
  if (const char* ms = std::getenv("ARGV_ECHO_SLEEP_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(ms)));
  }
  const char* code = std::getenv("ARGV_ECHO_EXIT");
  return code ? std::atoi(code) : 0;
}
