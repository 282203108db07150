// The machine's registry: one SQLite file, <sysroot>/registry.db, shared by
// every process of the machine. Answers with Win32 error codes so that the
// registry algorithms above it are written as they would be on Windows.
//
// Keys are backslash paths below a hive ("SOFTWARE\Corvane\PlayHarbor"),
// compared without case, kept in the case first created. Value data holds
// the bytes Windows would hold (strings UTF-16LE with their terminating
// zero, REG_DWORD 4 and REG_QWORD 8 bytes little-endian).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::reg {

enum class Root { kLocalMachine, kCurrentUser, kClassesRoot };
// k32 reads and writes HKLM\SOFTWARE\X as HKLM\SOFTWARE\WOW6432Node\X.
enum class View { k64, k32 };

// Win32 error codes.
constexpr long kSuccess = 0;
constexpr long kFileNotFound = 2;
constexpr long kAccessDenied = 5;
constexpr long kInvalidParameter = 87;
constexpr long kMoreData = 234;
constexpr long kNoMoreItems = 259;
// The database could not be opened, read or written.
constexpr long kRegistryIoFailed = 1016;

// Windows value types.
constexpr uint32_t kRegNone = 0;
constexpr uint32_t kRegSz = 1;
constexpr uint32_t kRegExpandSz = 2;
constexpr uint32_t kRegBinary = 3;
constexpr uint32_t kRegDword = 4;
constexpr uint32_t kRegMultiSz = 7;
constexpr uint32_t kRegQword = 11;

struct Value {
  std::string name;
  uint32_t type = kRegNone;
  std::string data;  // raw bytes
};

// Creates the key and its parents. kSuccess when it exists afterwards.
long CreateKey(Root root, std::string_view path, View view = View::k64);
// kSuccess when the key exists, kFileNotFound otherwise.
long OpenKey(Root root, std::string_view path, View view = View::k64);
// Reads one value. kFileNotFound when the key or value is missing.
long QueryValue(Root root, std::string_view path, std::string_view name, uint32_t* type, std::string* data,
                View view = View::k64);
// Writes one value; the key must exist (kFileNotFound otherwise).
long SetValue(Root root, std::string_view path, std::string_view name, uint32_t type, std::string_view data,
              View view = View::k64);
long DeleteValue(Root root, std::string_view path, std::string_view name, View view = View::k64);
// Deletes a key without sub-keys (RegDeleteKey): kAccessDenied when it has
// sub-keys, kFileNotFound when missing. A hive root cannot be deleted.
long DeleteKey(Root root, std::string_view path, View view = View::k64);
// Deletes the key's whole tree in one transaction: every sub-key and value
// below it and its own values except those named in `keep`; the key itself
// stays only while a kept value is left in it. kSuccess when done (also when
// the key was missing); on any failure nothing is deleted. A hive root
// cannot be deleted.
long DeleteTree(Root root, std::string_view path, const std::vector<std::string>& keep = {},
                View view = View::k64);
// Names of the direct sub-keys / values, in creation order.
long EnumSubKeys(Root root, std::string_view path, std::vector<std::string>* names, View view = View::k64);
long EnumValues(Root root, std::string_view path, std::vector<Value>* values, View view = View::k64);

// Opens the registry (made when missing) as every call does: kSuccess, or
// kRegistryIoFailed with the reason, naming the file, in *reason. Only a
// lock that another process holds is waited on, within the usual bound; a
// file that is damaged, not a database, or on a full or read-only disk
// fails at once. Such failures of any call are also noted as the machine's
// fault (platform/machine_fault.h).
long Check(std::string* reason);

// UTF-8 text <-> REG_SZ bytes (UTF-16LE with the terminating zero).
std::string EncodeString(std::string_view utf8);
// REG_SZ bytes -> UTF-8 text up to the first zero unit; a trailing odd byte
// is ignored, unpaired surrogates become U+FFFD.
std::string DecodeString(std::string_view bytes);

}  // namespace platform::reg
