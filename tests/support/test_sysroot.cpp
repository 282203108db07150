/*
 * Test sysroot helpers plus small file and process utilities. TestSysroot makes a temp folder,
 * points VELMARS_SYSROOT at it and resets the platform's sysroot caches, and its destructor puts
 * the previous value back. Every write through WriteFile, and so through WriteJson and MergeJson,
 * resets those caches again. RunProgram starts argv through the platform launcher with piped stdin
 * and stdout and turns the wait status into a shell-style exit code.
 */
#include "support/test_sysroot.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/child_launch.h"
#include "platform/sysroot.h"
#include "platform/winpath.h"

namespace testing_support {

TestSysroot::TestSysroot() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::string tmpl = (base / "velmars-test-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path_ = buf.data();
  // Saved so the destructor can restore a sysroot set by an outer TestSysroot or by the
  // environment.
  if (const char* prev = std::getenv("VELMARS_SYSROOT")) {
    previous_ = prev;
    had_previous_ = true;
  }
  ::setenv("VELMARS_SYSROOT", path_.c_str(), 1);
  // Reset after the variable changes, so later lookups use the new sysroot.
  platform::ResetSysrootCaches();
}

TestSysroot::~TestSysroot() {
  if (had_previous_) {
    ::setenv("VELMARS_SYSROOT", previous_.c_str(), 1);
  } else {
    ::unsetenv("VELMARS_SYSROOT");
  }
  // Reset before removal, in line with the restored variable.
  platform::ResetSysrootCaches();
  if (!std::getenv("VELMARS_KEEP_TEST_SYSROOT")) {
    // A program the test started (a store stand-in) may still be writing
    // its record: the machine leaves its name first, so nothing can find it
    // there again, and the removal is tried again after such a late write.
    std::filesystem::path doomed = path_;
    doomed += ".removed";
    std::error_code ec;
    // When the rename fails, the original folder is removed where it is.
    if (std::filesystem::rename(path_, doomed, ec); ec) doomed = path_;
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::filesystem::remove_all(doomed, ec);
      if (!std::filesystem::exists(doomed, ec)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

void TestSysroot::WriteJson(const std::string& name, const nlohmann::json& doc) {
  WriteFile(name, doc.dump(2));
}

void TestSysroot::MergeJson(const std::string& name, const nlohmann::json& values) {
  nlohmann::json doc = nlohmann::json::object();
  std::ifstream in(path_ / name);
  // With allow_exceptions false, bad JSON parses to a discarded value, which is_object rejects, so
  // the file ends up holding only `values`.
  if (in) doc = nlohmann::json::parse(in, nullptr, false);
  if (!doc.is_object()) doc = nlohmann::json::object();
  // update replaces whole top-level keys: merging {"a":{"x":1}} into {"a":{"y":2},"b":3} gives
  // {"a":{"x":1},"b":3}.
  doc.update(values);
  WriteJson(name, doc);
}

void TestSysroot::WriteFile(const std::string& relative, const std::string& content) {
  std::filesystem::path p = path_ / relative;
  // Missing parent folders are made, so "a/b/c.json" works in an empty sysroot.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
  platform::ResetSysrootCaches();
}

std::filesystem::path TestSysroot::Host(const std::string& windows_path) const {
  return platform::winpath::ToHostOrInvalid(windows_path);
}

// Both paths come from the VELMARS_BUILD_DIR and VELMARS_SOURCE_DIR macros given at compile time.
std::filesystem::path BuildDir() { return VELMARS_BUILD_DIR; }
std::filesystem::path SourceDir() { return VELMARS_SOURCE_DIR; }

std::string ReadFileText(const std::filesystem::path& path) {
  // A file that cannot be opened yields an empty string, as the iterator starts at end of stream.
  std::ifstream in(path, std::ios::binary);
  try {
    return std::string((std::istreambuf_iterator<char>(in)), {});
  } catch (const std::ios_base::failure&) {
    return "";  // a /proc file of a process that ended while it was read
  }
}

int RunProgram(const std::vector<std::string>& argv, std::string* out, const std::string& input) {
  // -1 stands for an empty argv or a launch failure; an exit code is 0 to 255 and a signal maps
  // above 128, so no program result equals -1.
  if (argv.empty()) return -1;
  platform::LaunchSpec spec;
  spec.program = argv.front();
  spec.search_path = true;
  spec.argv = argv;
  spec.in = platform::ChildStream::Pipe();
  spec.out = platform::ChildStream::Pipe();
  platform::LaunchedChild child;
  if (platform::LaunchChild(spec, &child) != 0) return -1;
  if (!input.empty()) {
    ssize_t ignored = ::write(child.in.get(), input.data(), input.size());
    (void)ignored;
  }
  // stdin is closed before reading, so a program that reads to end of input finishes instead of
  // waiting for more.
  child.in.Reset();
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(child.out.get(), buf, sizeof(buf))) > 0) text.append(buf, static_cast<size_t>(n));
  // All of stdout is read before waiting, so a child never blocks on a full pipe while the parent
  // waits for it.
  const int status = *platform::WaitChild(child.pid);
  if (out) *out = text;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal reports 128 plus the signal number, as a shell does: SIGKILL (9)
  // gives 137.
  return 128 + WTERMSIG(status);
}

}  // namespace testing_support
