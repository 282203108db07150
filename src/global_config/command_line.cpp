/*
 * Parses long command-line options into a name-keyed table of typed values with defaults,
 * collecting error texts instead of stopping. Options are registered first through the Add
 * methods, which also fix the order used for the missing-option check. Parse then walks the
 * arguments, reads each value into a copy through ReadValue, and stores the copy only on success.
 * The getters read the table afterwards and return the default when an option was never given.
 */
#include "global_config/command_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>

void CmdParser::Add(const std::string& name, OptionType type, Value default_value) {
  // A duplicate registration keeps the first type and default, and does not add the name to the
  // order list a second time.
  if (options_.count(name)) return;
  options_.emplace(name, Option{type, std::move(default_value), false});
  order_.push_back(name);
}

void CmdParser::AddInt32(const std::string& name, int32_t default_value) {
  Add(name, OptionType::kInt32, default_value);
}
void CmdParser::AddUint64(const std::string& name, uint64_t default_value) {
  Add(name, OptionType::kUint64, default_value);
}
void CmdParser::AddText(const std::string& name, const std::string& default_value) {
  Add(name, OptionType::kText, default_value);
}

bool CmdParser::ReadValue(Option& option, const std::string& text) {
  if (option.type == OptionType::kText) {
    option.value = text;
    return true;
  }
  // Decimal, leading blanks allowed, the whole text consumed, in range.
  size_t start = 0;
  // Every blank strtoll/strtoull would skip, so the sign test below sees
  // the first character they read.
  while (start < text.size() && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
  if (start == text.size()) return false;
  const char* begin = text.c_str() + start;
  char* end = nullptr;
  errno = 0;
  if (option.type == OptionType::kInt32) {
    long long v = std::strtoll(begin, &end, 10);
    // errno catches overflow of long long, and the end checks refuse trailing text, so " 42" gives
    // 42 while "42x" and "42 " fail.
    if (errno != 0 || end == begin || *end != '\0') return false;
    // A value that fits long long but not int32, such as 3000000000, is refused rather than
    // truncated.
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return false;
    option.value = static_cast<int32_t>(v);
    return true;
  }
  // Unsigned options refuse a minus sign (strtoull would wrap it).
  if (*begin == '-') return false;
  // A leading "+" still reads, so "+7" gives 7, while "18446744073709551616" sets ERANGE and
  // fails.
  unsigned long long v = std::strtoull(begin, &end, 10);
  if (errno != 0 || end == begin || *end != '\0') return false;
  option.value = static_cast<uint64_t>(v);
  return true;
}

bool CmdParser::Parse(const std::vector<std::string>& argv) {
  // Errors are counted from the size on entry, so a second Parse reports only its own new errors.
  size_t errors_before = errors_.size();
  if (argv.empty()) {
    errors_.push_back("argument number must be longer than 0");
    return false;
  }
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      std::string body = arg.substr(2);
      std::string name;
      std::string value;
      bool has_value = false;
      size_t eq = body.find('=');
      if (eq != std::string::npos) {
        name = body.substr(0, eq);
        value = body.substr(eq + 1);
        has_value = true;
      } else {
        name = body;
      }
      auto it = options_.find(name);
      if (it == options_.end()) {
        errors_.push_back("undefined option: --" + name);
        continue;
      }
      if (!has_value) {
        if (i + 1 >= argv.size()) {
          errors_.push_back("option needs value: --" + name);
          continue;
        }
        // The next argument is taken even when it starts with "--", and it is then skipped instead
        // of being parsed as an option.
        value = argv[++i];
      }
      // Working on a copy leaves the stored value and given flag unchanged when the text does not
      // read.
      Option candidate = it->second;
      if (!ReadValue(candidate, value)) {
        errors_.push_back("option value is invalid: --" + name + "=" + value);
        continue;
      }
      candidate.given = true;
      it->second = std::move(candidate);
    } else if (arg.size() > 1 && arg[0] == '-') {
      // Every letter of a dash group records its own error, so "-ab" records two. A lone "-" is
      // too short for this branch and goes to rest.
      for (size_t k = 1; k < arg.size(); ++k) errors_.push_back(std::string("undefined short option: -") + arg[k]);
    } else {
      rest_.push_back(arg);
    }
  }
  // Walks the registration order, so each registered option that was not validly given adds one
  // "need option" error and makes Parse return false.
  for (const std::string& name : order_) {
    if (!options_.at(name).given) errors_.push_back("need option: --" + name);
  }
  return errors_.size() == errors_before;
}

bool CmdParser::Exist(const std::string& name) const {
  auto it = options_.find(name);
  return it != options_.end() && it->second.given;
}

std::optional<int32_t> CmdParser::GetInt32(const std::string& name) const {
  auto it = options_.find(name);
  // A type mismatch returns nullopt rather than converting, so GetInt32 on a Uint64 option gives
  // nothing.
  if (it == options_.end() || it->second.type != OptionType::kInt32) return std::nullopt;
  return std::get<int32_t>(it->second.value);
}

std::optional<uint64_t> CmdParser::GetUint64(const std::string& name) const {
  auto it = options_.find(name);
  if (it == options_.end() || it->second.type != OptionType::kUint64) return std::nullopt;
  return std::get<uint64_t>(it->second.value);
}

std::optional<std::string> CmdParser::GetText(const std::string& name) const {
  auto it = options_.find(name);
  if (it == options_.end() || it->second.type != OptionType::kText) return std::nullopt;
  return std::get<std::string>(it->second.value);
}

// The registration order here is the order of the "need option" errors that Parse records.
void RegisterInstallerOptions(CmdParser& parser) {
  parser.AddUint64("force-channel", 0);
  for (const char* name : {"mode", "pullup-type", "show-install-tips", "disable-self-update", "full-install",
                           "auto-start-market", "client-type", "create-desktop-link", "create-start-menu-link",
                           "engine-type", "install-action", "install-ui", "app-install-mode", "auto-authorize",
                           "auto-continue-install"}) {
    parser.AddInt32(name, 0);
  }
  parser.AddText("app-id", "");
  parser.AddText("from-source", "");
  parser.AddInt32("from", 0);
  parser.AddText("download-directory", "");
  parser.AddText("pseudo-protocol", "");
  parser.AddText("sdk-product", "");
  parser.AddText("window-config", "");
  parser.AddInt32("use-outer-resource", 0);
  parser.AddUint64("parent-installer-window-handle", 0);
  parser.AddInt32("window-top", 0);
  parser.AddInt32("window-left", 0);
}
