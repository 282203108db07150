// Reading JSON that came from a server. The JSON library builds its values
// iteratively, but copying, comparing and writing a value recurse once per
// level, so a document nested thousands of levels deep would overflow the
// stack later on; and a reply of any size would be held whole in memory.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

// Far deeper than any reply of the gateway or the picture hosts.
inline constexpr size_t kMaxJsonDepth = 64;
// As much as a request keeps of a reply body in memory.
inline constexpr size_t kMaxJsonBytes = 16u * 1024 * 1024;

// nlohmann::json::parse of `text`, except that a text longer than
// `max_bytes`, or whose arrays and objects nest deeper than `max_depth`,
// throws nlohmann::json::parse_error (id 101) like any malformed text,
// before anything is built. The depth is counted without recursion.
nlohmann::json ParseBoundedJson(std::string_view text, size_t max_depth = kMaxJsonDepth,
                                size_t max_bytes = kMaxJsonBytes);
