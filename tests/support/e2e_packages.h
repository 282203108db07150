// Component packages as the gateway would serve them, built with the 7-Zip
// engine from stand-in programs, for end-to-end install tests and the demo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

struct PackageSpec {
  std::string name = "playharbor_main";
  int type = 1;                    // component type (1 main client, 2 engine box, ...)
  std::string version = "5.1.0.2";
  uint64_t padding_bytes = 0;      // incompressible payload, to make the package large
  std::string padding_seed = "";   // seed of the payload's bytes; empty: the name
  int setup_exit_code = 0;         // what the package's Setup.exe exits with
  bool omit_key_file = false;      // main client without "Uninstall.exe"
  bool recording_uninstaller = false;  // the main client's folder gets an "Uninstall.exe" that records how it ran
  bool truncate = false;           // archive cut in half
  bool escaping_entry = false;     // an entry named "../../escaped.txt"
  // Entries stored as symbolic links: {entry path, target}.
  std::vector<std::pair<std::string, std::string>> links = {};
  bool stored = false;             // entries and header stored as they are: the archive's
                                   // size follows from the entries' names and sizes alone
  uint64_t zero_bytes = 0;         // payload/zeros.bin of that many zeros (packs into a few KiB)
  int small_files = 0;             // that many 1-byte files in payload/small/ (a page each on disk)
};

struct BuiltPackage {
  std::string name;
  int type = 0;
  std::string version;
  std::filesystem::path file;      // <out_dir>/<name>.7z
  uint64_t size = 0;
  std::string md5;                 // lower-case hex
};

// Builds <out_dir>/<name>.7z. The main client (type 1) holds Setup.exe,
// PlayHarborLauncher.exe, Uninstall.exe, resources/icon/apk.ico and a
// payload/ folder with the store stand-in "PlayHarbor.exe" and
// "PlayHarborEmulator.exe", which its Setup.exe copies into
// <InstallPath>\Application\<version>, and, when asked, a
// component_payload/ folder with the recording uninstaller, which it copies
// into <InstallPath>\Application. Other types hold Setup.exe and a
// payload. Throws std::runtime_error when the engine fails.
BuiltPackage BuildPackage(const std::filesystem::path& out_dir, const PackageSpec& spec);

// Lower-case hex MD5 of a file.
std::string FileMd5Lower(const std::filesystem::path& file);

// Stand-in programs built with the tests.
std::filesystem::path SetupStandin();
std::filesystem::path StoreStandin();

}  // namespace testing_support
