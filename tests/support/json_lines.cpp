/*
 * Reads a file line by line and parses each line with exceptions off, so a malformed or
 * half-written line is skipped instead of ending the read.
 */
#include "support/json_lines.h"

#include <fstream>
#include <string>

namespace testing_support {

std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    nlohmann::json entry = nlohmann::json::parse(line, nullptr, false);
    if (!entry.is_discarded()) out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace testing_support
