// regtool: reads and writes the registry of the machine in $VELMARS_SYSROOT
// for tests, the demo, stand-in setup programs and people.
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/registry.h"

namespace reg = platform::reg;

namespace {

// main prints this text to stderr whenever the result is 2; the exit statuses listed are the ones
// Status and the commands return.
constexpr const char* kUsage =
    "usage: regtool [--view32] COMMAND ...\n"
    "  query  KEY [NAME]          print one value's data, or the key's values and sub-keys\n"
    "  set    KEY NAME TYPE DATA  create the key if needed and write the value\n"
    "  delete KEY [NAME]          delete one value, or the key with everything below it\n"
    "  export [KEY]               print the key (default: both hives) as .reg text\n"
    "KEY is HIVE\\path with HIVE one of HKLM, HKCU, HKCR (or HKEY_LOCAL_MACHINE, ...).\n"
    "NAME \"\" is the key's default value.\n"
    "TYPE is REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, REG_QWORD or REG_BINARY;\n"
    "  numbers are decimal or 0x-hex, binary data is hex digits (\"00ABFF\"),\n"
    "  REG_MULTI_SZ takes one DATA argument per string.\n"
    "--view32 uses the 32-bit view (HKLM\\SOFTWARE\\WOW6432Node).\n"
    "Exit status: 0 done, 1 key or value not found, 2 usage error, 3 registry error.\n";

// A parsed KEY argument: root picks the hive for registry calls, hive is its long name for
// messages and exports, and path is relative to it with no trailing backslash.
struct Key {
  reg::Root root = reg::Root::kLocalMachine;
  std::string hive;  // as printed in exports
  std::string path;
};

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // ASCII-only upper-casing, so hive names match in any letter case whatever the locale.
    auto fold = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

bool ParseKey(std::string_view text, Key* key) {
  // With no backslash, find gives npos, substr takes the whole text as the hive, and path stays
  // empty, which means the hive itself.
  const size_t slash = text.find('\\');
  const std::string_view hive = text.substr(0, slash);
  key->path = slash == std::string_view::npos ? std::string() : std::string(text.substr(slash + 1));
  while (!key->path.empty() && key->path.back() == '\\') key->path.pop_back();
  if (EqualsNoCase(hive, "HKLM") || EqualsNoCase(hive, "HKEY_LOCAL_MACHINE")) {
    key->root = reg::Root::kLocalMachine;
    key->hive = "HKEY_LOCAL_MACHINE";
  } else if (EqualsNoCase(hive, "HKCU") || EqualsNoCase(hive, "HKEY_CURRENT_USER")) {
    key->root = reg::Root::kCurrentUser;
    key->hive = "HKEY_CURRENT_USER";
  } else if (EqualsNoCase(hive, "HKCR") || EqualsNoCase(hive, "HKEY_CLASSES_ROOT")) {
    key->root = reg::Root::kClassesRoot;
    key->hive = "HKEY_CLASSES_ROOT";
  } else {
    return false;
  }
  return true;
}

std::string FullName(const Key& key) { return key.path.empty() ? key.hive : key.hive + "\\" + key.path; }

// Two uppercase digits per byte, with the separator only between bytes; e.g. bytes 00 AB with ","
// give 00,AB.
std::string Hex(std::string_view bytes, const char* separator) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += separator;
    out += fmt::format("{:02X}", static_cast<uint8_t>(bytes[i]));
  }
  return out;
}

uint64_t LittleEndian(std::string_view bytes) {
  uint64_t v = 0;
  // Only the first 8 bytes count, byte i landing at bits 8*i; e.g. bytes 01 02 give 0x0201 = 513.
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[i])) << (8 * i);
  return v;
}

// The strings of REG_MULTI_SZ data, without the final empty one.
std::vector<std::string> SplitMulti(std::string_view bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  // Steps in 2-byte units, so a zero pair only ends a string at an even offset; a zero pair right
  // where a string starts ends the whole list, and a last string lacking its zero pair is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    if (bytes[i] == 0 && bytes[i + 1] == 0) {
      if (i == start) break;
      out.push_back(reg::DecodeString(bytes.substr(start, i - start)));
      start = i + 2;
    }
  }
  return out;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case reg::kRegNone: return "REG_NONE";
    case reg::kRegSz: return "REG_SZ";
    case reg::kRegExpandSz: return "REG_EXPAND_SZ";
    case reg::kRegBinary: return "REG_BINARY";
    case reg::kRegDword: return "REG_DWORD";
    case reg::kRegMultiSz: return "REG_MULTI_SZ";
    case reg::kRegQword: return "REG_QWORD";
  }
  return "REG_UNKNOWN";
}

// The value's data as query prints it.
std::string DataText(const reg::Value& v) {
  switch (v.type) {
    case reg::kRegSz:
    case reg::kRegExpandSz: return reg::DecodeString(v.data);
    case reg::kRegDword:
    case reg::kRegQword:
      // Decimal only when the size matches the type (4 or 8 bytes); any other size prints as raw
      // hex instead of a short or cut number.
      if ((v.type == reg::kRegDword && v.data.size() == 4) || (v.type == reg::kRegQword && v.data.size() == 8)) {
        return std::to_string(LittleEndian(v.data));
      }
      return Hex(v.data, "");
    case reg::kRegMultiSz: {
      std::string out;
      // Strings are joined by the two characters backslash and 0; e.g. a and b print as a\0b.
      for (const auto& s : SplitMulti(v.data)) out += (out.empty() ? "" : "\\0") + s;
      return out;
    }
  }
  // REG_BINARY, REG_NONE and unknown types print as unseparated uppercase hex.
  return Hex(v.data, "");
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  // 0x needs at least one digit after it; "0x" alone is read in base 10 and fails on the x.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const unsigned long long v = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
  // errno catches overflow past 64 bits, end catches trailing text, the '-' test refuses a leading
  // minus that strtoull would negate, and max holds a DWORD to 0xFFFFFFFF.
  if (errno != 0 || *end != '\0' || text[0] == '-' || v > max) return false;
  *value = v;
  return true;
}

bool ParseHex(const std::string& text, std::string* bytes) {
  std::string digits;
  for (char c : text) {
    // Commas and spaces are skipped, so both 00ABFF and the export form 00,ab,ff are accepted.
    if (c == ',' || c == ' ') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    digits += c;
  }
  // Each byte needs two digits; e.g. "ABF" is refused, "AB" gives 171.
  if (digits.size() % 2) return false;
  for (size_t i = 0; i < digits.size(); i += 2) {
    bytes->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Success maps to 0, not found to 1, and any other registry failure to 3.
int Status(long rc) { return rc == reg::kSuccess ? 0 : (rc == reg::kFileNotFound ? 1 : 3); }

int Query(const Key& key, const std::vector<std::string>& args, reg::View view) {
  // With a NAME only that value's data is printed; without one the key's values and then its
  // sub-keys are listed.
  if (args.size() == 1) {
    uint32_t type = 0;
    std::string data;
    long rc = reg::QueryValue(key.root, key.path, args[0], &type, &data, view);
    // Any failure gets the not found message; the exit code still tells 1 from 3.
    if (rc != reg::kSuccess) {
      std::fprintf(stderr, "regtool: %s: value \"%s\" not found\n", FullName(key).c_str(), args[0].c_str());
      return Status(rc);
    }
    std::printf("%s\n", DataText(reg::Value{args[0], type, data}).c_str());
    return 0;
  }
  std::vector<reg::Value> values;
  std::vector<std::string> subkeys;
  long rc = reg::EnumValues(key.root, key.path, &values, view);
  // Sub-keys are read only when the values were, so rc holds the first failure.
  if (rc == reg::kSuccess) rc = reg::EnumSubKeys(key.root, key.path, &subkeys, view);
  if (rc != reg::kSuccess) {
    std::fprintf(stderr, "regtool: %s: key not found\n", FullName(key).c_str());
    return Status(rc);
  }
  std::printf("%s\n", FullName(key).c_str());
  for (const auto& v : values) {
    std::printf("    %s    %s    %s\n", v.name.empty() ? "(Default)" : v.name.c_str(), TypeName(v.type),
                DataText(v).c_str());
  }
  for (const auto& sub : subkeys) std::printf("%s\\%s\n", FullName(key).c_str(), sub.c_str());
  return 0;
}

int Set(const Key& key, const std::vector<std::string>& args, reg::View view) {
  // NAME, TYPE and at least one DATA are needed here; each type branch then checks its own exact
  // count.
  if (args.size() < 3) return 2;
  const std::string& name = args[0];
  const std::string& type_text = args[1];
  uint32_t type = 0;
  std::string data;
  uint64_t number = 0;
  if (type_text == "REG_SZ" || type_text == "REG_EXPAND_SZ") {
    if (args.size() != 3) return 2;
    type = type_text == "REG_SZ" ? reg::kRegSz : reg::kRegExpandSz;
    data = reg::EncodeString(args[2]);
  } else if (type_text == "REG_MULTI_SZ") {
    type = reg::kRegMultiSz;
    for (size_t i = 2; i < args.size(); ++i) data += reg::EncodeString(args[i]);
    // Each encoded string is concatenated as is, then two zero bytes end the list, the empty
    // string SplitMulti stops at.
    data.append(2, '\0');
  } else if (type_text == "REG_DWORD" || type_text == "REG_QWORD") {
    const bool dword = type_text == "REG_DWORD";
    if (args.size() != 3 || !ParseNumber(args[2], dword ? 0xFFFFFFFFull : ~0ull, &number)) return 2;
    type = dword ? reg::kRegDword : reg::kRegQword;
    // Little-endian bytes; e.g. REG_DWORD 0x1234 is stored as 34 12 00 00.
    for (int i = 0; i < (dword ? 4 : 8); ++i) data.push_back(static_cast<char>((number >> (8 * i)) & 0xFF));
  } else if (type_text == "REG_BINARY") {
    if (args.size() != 3 || !ParseHex(args[2], &data)) return 2;
    type = reg::kRegBinary;
  } else {
    return 2;
  }
  // The key is created before the value is written, and the write is skipped when creating fails.
  long rc = reg::CreateKey(key.root, key.path, view);
  if (rc == reg::kSuccess) rc = reg::SetValue(key.root, key.path, name, type, data, view);
  if (rc != reg::kSuccess) std::fprintf(stderr, "regtool: %s: write failed (%ld)\n", FullName(key).c_str(), rc);
  return Status(rc);
}

// Deletes children before their parent by recursing into each sub-key; a child already gone is
// ignored, any other failure stops the walk.
long DeleteTree(reg::Root root, const std::string& path, reg::View view) {
  std::vector<std::string> subkeys;
  long rc = reg::EnumSubKeys(root, path, &subkeys, view);
  if (rc != reg::kSuccess) return rc;
  for (const auto& sub : subkeys) {
    rc = DeleteTree(root, path + "\\" + sub, view);
    if (rc != reg::kSuccess && rc != reg::kFileNotFound) return rc;
  }
  return reg::DeleteKey(root, path, view);
}

int Delete(const Key& key, const std::vector<std::string>& args, reg::View view) {
  long rc;
  if (args.size() == 1) {
    rc = reg::DeleteValue(key.root, key.path, args[0], view);
  } else if (key.path.empty()) {
    std::fprintf(stderr, "regtool: a hive cannot be deleted\n");
    return 2;
  } else {
    rc = DeleteTree(key.root, key.path, view);
  }
  if (rc != reg::kSuccess) std::fprintf(stderr, "regtool: %s: delete failed (%ld)\n", FullName(key).c_str(), rc);
  return Status(rc);
}

// Backslashes and double quotes get a backslash before them, as .reg strings need.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string ExportLine(const reg::Value& v) {
  std::string line = v.name.empty() ? "@=" : Quoted(v.name) + "=";
  // Data becomes a quoted string only when its length is even, it ends in a zero pair, and it
  // comes back unchanged through DecodeString and EncodeString; otherwise the string form could
  // lose bytes, so hex is used.
  const bool text_ok = v.data.size() >= 2 && v.data.size() % 2 == 0 && v.data[v.data.size() - 2] == 0 &&
                       v.data.back() == 0 && reg::EncodeString(reg::DecodeString(v.data)) == v.data;
  if (v.type == reg::kRegSz && text_ok) return line + Quoted(reg::DecodeString(v.data));
  // A DWORD prints as eight lowercase hex digits; e.g. 513 becomes dword:00000201.
  if (v.type == reg::kRegDword && v.data.size() == 4) return line + fmt::format("dword:{:08x}", LittleEndian(v.data));
  if (v.type == reg::kRegBinary) return line + "hex:" + Hex(v.data, ",");
  // Other types, and data failing the checks above, use hex(N): with N the type number in hex and
  // lowercase bytes.
  std::string hex = Hex(v.data, ",");
  for (auto& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return line + fmt::format("hex({:x}):", v.type) + hex;
}

long ExportKey(const Key& key, reg::View view) {
  std::vector<reg::Value> values;
  std::vector<std::string> subkeys;
  long rc = reg::EnumValues(key.root, key.path, &values, view);
  if (rc == reg::kSuccess) rc = reg::EnumSubKeys(key.root, key.path, &subkeys, view);
  if (rc != reg::kSuccess) return rc;
  // The hive itself gets no section and its values are not written; each key below it gets a
  // section and a blank line.
  if (!key.path.empty()) {
    std::printf("[%s]\n", FullName(key).c_str());
    for (const auto& v : values) std::printf("%s\n", ExportLine(v).c_str());
    std::printf("\n");
  }
  for (const auto& sub : subkeys) {
    Key child = key;
    child.path = key.path.empty() ? sub : key.path + "\\" + sub;
    // Depth first, each parent's section before its sub-keys; the first failure ends the export.
    rc = ExportKey(child, view);
    if (rc != reg::kSuccess) return rc;
  }
  return reg::kSuccess;
}

int Export(const std::vector<std::string>& args, reg::View view) {
  std::vector<Key> keys;
  if (args.empty()) {
    // With no KEY both HKLM and HKCU are exported; HKCR is not.
    keys.resize(2);
    ParseKey("HKLM", &keys[0]);
    ParseKey("HKCU", &keys[1]);
  } else {
    keys.resize(1);
    if (args.size() != 1 || !ParseKey(args[0], &keys[0])) return 2;
  }
  // The header is printed before any key is read, so a failing export still leaves it on stdout.
  std::printf("Windows Registry Editor Version 5.00\n\n");
  for (const auto& key : keys) {
    long rc = ExportKey(key, view);
    if (rc != reg::kSuccess) {
      std::fprintf(stderr, "regtool: %s: key not found\n", FullName(key).c_str());
      return Status(rc);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // 64-bit view by default; --view32 may stand anywhere among the arguments and is taken out
  // before the command is read.
  reg::View view = reg::View::k64;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--view32") {
      view = reg::View::k32;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else {
      args.push_back(std::move(arg));
    }
  }
  // rc starts as 2, so a missing or unknown command, a missing KEY, or a query or delete with
  // extra arguments ends in the usage text.
  int rc = 2;
  if (!args.empty()) {
    const std::string command = args[0];
    if (command == "export") {
      rc = Export({args.begin() + 1, args.end()}, view);
    } else if (args.size() >= 2) {
      Key key;
      // rest is what follows COMMAND KEY; e.g. set HKCU\A N REG_DWORD 5 gives rest N, REG_DWORD,
      // 5.
      std::vector<std::string> rest(args.begin() + 2, args.end());
      if (!ParseKey(args[1], &key)) {
        rc = 2;
      } else if (command == "query" && rest.size() <= 1) {
        rc = Query(key, rest, view);
      } else if (command == "set") {
        rc = Set(key, rest, view);
      } else if (command == "delete" && rest.size() <= 1) {
        rc = Delete(key, rest, view);
      }
    }
  }
  // Usage also follows a 2 returned by Set, Delete or Export.
  if (rc == 2) std::fputs(kUsage, stderr);
  return rc;
}
