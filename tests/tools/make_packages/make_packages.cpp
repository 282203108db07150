// make_packages --out DIR [--package name=N,type=T,version=V,padding=BYTES,add=PATH]...
// Builds each package into DIR with the 7-Zip engine (the main client when
// no --package is given); each add=PATH (repeatable) puts one more small
// file at that relative path into the package, such as
// "payload/store_ui_dll.dll", by which the installer tells a fully installed
// main client. Prints one JSON array on stdout:
//   [{"name", "type", "size", "md5", "version", "file"}]
// where "file" is the package's file name inside DIR. Exit 0 done, 1 when
// the engine fails, 2 on a usage error.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e_packages.h"
#include "support/test_sysroot.h"

namespace {

constexpr const char* kUsage =
    "usage: make_packages --out DIR [--package name=N,type=T,version=V,padding=BYTES,add=PATH]...\n";

namespace fs = std::filesystem;

struct Request {
  testing_support::PackageSpec spec;
  std::vector<std::string> added_files;  // relative paths inside the package
};

uint64_t ReadNumber(const std::string& key, const std::string& text) {
  size_t used = 0;
  unsigned long long value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != text.size()) throw std::invalid_argument("bad number for " + key + ": " + text);
  return value;
}

// A relative path that stays inside the package.
bool SafeRelativePath(const std::string& text) {
  fs::path path(text);
  if (text.empty() || path.is_absolute() || text.find('\\') != std::string::npos) return false;
  for (const auto& part : path) {
    if (part == ".." || part == ".") return false;
  }
  return true;
}

// "name=N,type=T,version=V,padding=BYTES,add=PATH"; keys left out keep the
// defaults.
Request ReadRequest(const std::string& text) {
  Request request;
  testing_support::PackageSpec& spec = request.spec;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) throw std::invalid_argument("expected key=value: " + item);
    std::string key = item.substr(0, eq);
    std::string value = item.substr(eq + 1);
    if (key == "name") {
      // The name becomes a file name in the output folder.
      if (value.empty() || value.find_first_of("/\\") != std::string::npos || value[0] == '.') {
        throw std::invalid_argument("bad package name: " + value);
      }
      spec.name = value;
    } else if (key == "type") {
      spec.type = static_cast<int>(ReadNumber(key, value));
    } else if (key == "version") {
      spec.version = value;
    } else if (key == "padding") {
      spec.padding_bytes = ReadNumber(key, value);
    } else if (key == "add") {
      if (!SafeRelativePath(value)) throw std::invalid_argument("bad path to add: " + value);
      request.added_files.push_back(value);
    } else {
      throw std::invalid_argument("unknown key: " + key);
    }
  }
  return request;
}

// Adds the files to the built archive (7zz stores the paths relative to its
// working folder) and refreshes the size and MD5.
void AddFiles(const fs::path& out_dir, const std::vector<std::string>& files, testing_support::BuiltPackage& built) {
  if (files.empty()) return;
  fs::path stage = out_dir / (".add-" + built.name);
  fs::remove_all(stage);
  std::vector<std::string> argv = {"7zz", "a", "-bso0", "-bsp0", fs::absolute(built.file).string()};
  for (const auto& file : files) {
    fs::create_directories((stage / file).parent_path());
    std::ofstream(stage / file, std::ios::binary) << "stand-in for " << fs::path(file).filename().string() << "\n";
    argv.push_back(file);
  }
  fs::path previous = fs::current_path();
  fs::current_path(stage);
  std::string output;
  int rc = testing_support::RunProgram(argv, &output);
  fs::current_path(previous);
  fs::remove_all(stage);
  if (rc != 0) throw std::runtime_error("7zz a failed: " + output);
  built.size = fs::file_size(built.file);
  built.md5 = testing_support::FileMd5Lower(built.file);
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_dir;
  std::vector<Request> requests;
  try {
    for (int i = 1; i < argc; ++i) {
      std::string arg = argv[i];
      if ((arg == "--out" || arg == "--package") && i + 1 < argc) {
        std::string value = argv[++i];
        if (arg == "--out") {
          out_dir = value;
        } else {
          requests.push_back(ReadRequest(value));
        }
      } else {
        throw std::invalid_argument("unexpected argument: " + arg);
      }
    }
    if (out_dir.empty()) throw std::invalid_argument("--out is required");
  } catch (const std::invalid_argument& e) {
    std::cerr << "make_packages: " << e.what() << "\n" << kUsage;
    return 2;
  }
  if (requests.empty()) requests.emplace_back();

  nlohmann::json list = nlohmann::json::array();
  for (const auto& [spec, added_files] : requests) {
    try {
      testing_support::BuiltPackage built = testing_support::BuildPackage(out_dir, spec);
      AddFiles(out_dir, added_files, built);
      list.push_back({{"name", built.name},
                      {"type", built.type},
                      {"size", built.size},
                      {"md5", built.md5},
                      {"version", built.version},
                      {"file", built.file.filename().string()}});
    } catch (const std::exception& e) {
      std::cerr << "make_packages: " << spec.name << ": " << e.what() << "\n";
      return 1;
    }
  }
  std::cout << list.dump(2) << std::endl;
  return 0;
}
