// Shared helpers of the downloader tests: deterministic payloads, files and
// the downloader's verbose log.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "downloader/file_hash.h"
#include "downloader/ranger.h"
#include "support/test_sysroot.h"

namespace download_test {

constexpr int64_t MiB = 1048576;

// size bytes that differ with seed and never repeat a short period.
inline std::string Payload(size_t size, uint32_t seed = 1) {
  std::string out(size, '\0');
  uint32_t x = seed * 2654435761u + 12345u;
  for (size_t i = 0; i < size; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out[i] = static_cast<char>(x & 0xff);
  }
  return out;
}

inline void WriteBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string Md5OfFile(const std::filesystem::path& host_path) {
  std::string out;
  ranger::FileMD5(host_path.string(), nullptr, &out);
  return out;
}

// Collects the verbose lines of downloaders; their threads write while the
// test reads.
class VerboseLog {
 public:
  void Attach(ranger::Ranger& r) {
    r.options().verbose_functor = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      text_ += line;
    };
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// A fresh machine with a folder of files to serve (www, made by whoever
// writes there first) and the log of the downloaders attached to it.
struct ServedMachine {
  testing_support::TestSysroot sysroot;
  std::filesystem::path www = sysroot.path() / "www";
  VerboseLog verbose;

  std::string Logged() { return verbose.Text(); }
};

}  // namespace download_test
