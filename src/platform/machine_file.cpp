/*
 * Loads one sysroot JSON file into a document and gives typed access to its members, where an
 * unreadable file, a parse error or a mismatched member ends in RefuseMachine with a message
 * naming the file. The constructor settles the document once; the getters share Member, which
 * treats absent and null alike, and RefuseValue, which builds the message from the shown key and
 * Described.
 */
#include "platform/machine_file.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/bounded_json.h"
#include "platform/sysroot.h"

namespace platform::internal {
namespace {

// A parse error quotes the text it stopped at; enough of it to find the place.
std::string Shortened(const std::string& text) {
  constexpr size_t kLongest = 300;
  // A 500-character parser message keeps its first 300 characters followed by "...".
  return text.size() <= kLongest ? text : text.substr(0, kLongest) + "...";
}

// "a string", "an array", "null".
std::string Described(const nlohmann::json& value) {
  if (value.is_null()) return "null";
  // Objects and arrays take "an", the other types "a", so a boolean shows as "a boolean" and a map
  // as "an object".
  return fmt::format("{} {}", value.is_array() || value.is_object() ? "an" : "a", value.type_name());
}

const nlohmann::json* Member(const nlohmann::json& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

MachineFile::MachineFile(const std::filesystem::path& root, const char* name) : file_(root / name) {
  try {
    doc_ = ReadBoundedJsonFile(file_, kMaxJsonDepth, kMaxMachineFileBytes);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::no_such_file_or_directory) {
      doc_ = nlohmann::json::object();
      // Returning here skips the object check, since the document was just set to an empty object.
      return;
    }
    RefuseMachine(fmt::format("cannot read {}: {}; refusing it", file_.string(), e.code().message()));
  } catch (const nlohmann::json::exception& e) {
    RefuseMachine(fmt::format("{} is not valid JSON ({}); refusing it", file_.string(), Shortened(e.what())));
  }
  // A file holding [1,2] or 7 parses fine but is refused here as "an array" or "a number".
  if (!doc_.is_object()) {
    RefuseMachine(fmt::format("{} holds {}, not an object; refusing it", file_.string(), Described(doc_)));
  }
}

void MachineFile::RefuseValue(const std::string& shown_key, const std::string& expected,
                              const nlohmann::json& value) const {
  RefuseMachine(fmt::format("the key \"{}\" of {} must be {}, not {}; refusing it", shown_key, file_.string(),
                            expected, Described(value)));
}

std::optional<std::string> MachineFile::String(const nlohmann::json& object, const std::string& key,
                                               const std::string& prefix) const {
  const nlohmann::json* value = Member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) RefuseValue(prefix + key, "a string", *value);
  return value->get<std::string>();
}

std::optional<bool> MachineFile::Bool(const nlohmann::json& object, const std::string& key,
                                      const std::string& prefix) const {
  const nlohmann::json* value = Member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) RefuseValue(prefix + key, "true or false", *value);
  return value->get<bool>();
}

std::optional<uint64_t> MachineFile::Unsigned(const nlohmann::json& object, const std::string& key,
                                              const std::string& prefix, uint64_t max) const {
  const nlohmann::json* value = Member(object, key);
  if (!value) return std::nullopt;
  // Negative and fractional numbers are not unsigned in the library, so -1 or 2.5 is refused as
  // readily as a value above max; with max 100, 150 is refused and 100 accepted.
  if (!value->is_number_unsigned() || value->get<uint64_t>() > max) {
    RefuseValue(prefix + key, fmt::format("a whole number from 0 to {}", max), *value);
  }
  return value->get<uint64_t>();
}

std::optional<double> MachineFile::Number(const nlohmann::json& object, const std::string& key,
                                          const std::string& prefix) const {
  const nlohmann::json* value = Member(object, key);
  if (!value) return std::nullopt;
  if (!value->is_number()) RefuseValue(prefix + key, "a number", *value);
  // Integers are accepted too and converted to double.
  return value->get<double>();
}

std::optional<std::vector<std::string>> MachineFile::StringList(const nlohmann::json& object,
                                                                const std::string& key,
                                                                const std::string& prefix) const {
  const nlohmann::json* value = Member(object, key);
  if (!value) return std::nullopt;
  // A single string "x" reads as the list {"x"}.
  if (value->is_string()) return std::vector<std::string>{value->get<std::string>()};
  std::vector<std::string> list;
  if (value->is_array()) {
    for (const nlohmann::json& item : *value) {
      // The message shows the type of the offending item, not of the array: ["a", 3] is refused as
      // "a number".
      if (!item.is_string()) RefuseValue(prefix + key, "a string or an array of strings", item);
      list.push_back(item.get<std::string>());
    }
    return list;
  }
  // Control never reaches the end of the function, as RefuseValue is declared not to return.
  RefuseValue(prefix + key, "a string or an array of strings", *value);
}

}  // namespace platform::internal
