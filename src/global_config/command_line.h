// The installer's long-option parser ("--name=value" and "--name value").
// Errors never stop the installer: they are only recorded, and an option
// with an error counts as not given.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

enum class OptionType { kInt32, kUint64, kText };

class CmdParser {
 public:
  // Registers an option. Registering a name twice keeps the first.
  void AddInt32(const std::string& name, int32_t default_value);
  void AddUint64(const std::string& name, uint64_t default_value);
  void AddText(const std::string& name, const std::string& default_value);

  // Parses argv; argv[0] (the program) is skipped. Rules: "--name=value"
  // takes everything after the first "="; "--name" takes the next argument
  // whatever it is; an unknown name, a single-dash group, a missing value or
  // a value that does not read as the option's number records an error and
  // is skipped; other words are rest arguments. A later valid value wins.
  // Returns true when no error was recorded.
  bool Parse(const std::vector<std::string>& argv);

  // True when `name` is registered and a valid value was given.
  bool Exist(const std::string& name) const;

  // The option's value (given, else default) when registered with exactly
  // that type; nullopt otherwise.
  std::optional<int32_t> GetInt32(const std::string& name) const;
  std::optional<uint64_t> GetUint64(const std::string& name) const;
  std::optional<std::string> GetText(const std::string& name) const;

  const std::vector<std::string>& errors() const { return errors_; }
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  using Value = std::variant<int32_t, uint64_t, std::string>;
  struct Option {
    OptionType type;
    Value value;
    bool given = false;
  };
  void Add(const std::string& name, OptionType type, Value default_value);
  // Reads `text` as the option's type into option.value; false on failure.
  static bool ReadValue(Option& option, const std::string& text);

  std::map<std::string, Option> options_;
  std::vector<std::string> order_;
  std::vector<std::string> errors_;
  std::vector<std::string> rest_;
};

// Registers the installer's 27 options in their fixed order with their
// defaults (all numbers 0, texts empty).
void RegisterInstallerOptions(CmdParser& parser);
