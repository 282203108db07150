// Records that test servers append as one JSON object per line.
#pragma once

#include <filesystem>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

// Every line of the file that parses as JSON, in order; none when the file
// is missing.
std::vector<nlohmann::json> ReadJsonLines(const std::filesystem::path& path);

}  // namespace testing_support
