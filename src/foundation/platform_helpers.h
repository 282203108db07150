// Small services over the platform: the running program's path and
// version, GUID texts, a time value kept in the registry, elevation, linked
// resources written to files, folder creation, the clipboard guard, and the
// privilege and VT-service helpers that have nothing to do on this host.
// Paths are Windows paths (or host paths "/...") in UTF-8.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clipboard.h"

// The running program's full path (/proc/self/exe; a program inside the
// machine's drive folders is shown as its Windows path).
std::string GetExePath();
// The same, read once per process.
std::string GetCachedExePath();
// File-name part of GetExePath (after the last "\" or "/").
std::string GetExeFileName();
// That name up to its last "."; the whole name without "."; "" when the
// only "." is the first character.
std::string GetExeBaseName();
// Folder of the module holding this code (the program), "" when unknown.
std::string GetCurrentModuleDirectory();
// The "FileVersion" of the file's version resource: the build's
// four-number version for the running program, "" for any other file.
std::string GetFileVersionString(std::string_view path);

// True when the path exists (file or folder); otherwise creates the folder
// and its parents and says whether that worked. An unmappable path (UNC,
// relative, a drive the machine lacks) is false and creates nothing.
bool EnsureDirectory(std::string_view path);

// Writes the linked resource (type, id) to `path`: through a temporary
// file in the same folder, renamed over the target. Returns 0 when done,
// and also when an argument is missing (id 0, empty path or type) or the
// resource is missing or empty (nothing is written, but the folder is
// created); 3 (path not found) for an unmappable path, with nothing
// created; otherwise the Windows error code of the failed step.
uint32_t ExtractResourceToFile(uint32_t id, std::string_view path, std::string_view type);

// Elevated: the machine fact (default: effective uid 0).
bool IsProcessElevated();
// The machine fact windows_version is 6.1.
bool IsWindows7();
// A new random GUID as 36 upper-case characters, e.g.
// "0F8FAD5B-D9CB-469F-A165-70867728950E".
std::string NewGuidString();

// A time value (REG_QWORD, meaning up to its user) under HKCU
// <product key>\Duration.
class RegistryDuration {
 public:
  explicit RegistryDuration(std::string name);
  // The fallback (0) for an empty name; else the value, 0 when missing.
  uint64_t Get() const;
  const std::string& key() const { return key_; }

 private:
  std::string name_;
  std::string key_;
  uint64_t fallback_ = 0;
};

// Token privileges do not exist here: nothing to enable or disable.
void SetPrivilege(bool enable, std::string_view privilege);
class ScopedPrivilege {
 public:
  explicit ScopedPrivilege(std::string privilege) : privilege_(std::move(privilege)) {}
  ~ScopedPrivilege() { SetPrivilege(false, privilege_); }

 private:
  std::string privilege_;
};

// Security attributes that let every account open a named object. Named
// objects here are files of the machine; the record is kept for callers
// that pass it along.
struct SecurityAttributes {
  uint32_t length = 24;
  const void* security_descriptor = nullptr;
  bool inherit_handle = false;
};
const SecurityAttributes* GetNullDaclSecurityAttributes();

// The VT-query driver service "GET_VT" never exists here: false.
bool RemoveGetVtService();

namespace base::clipboard {

struct ClipboardException : std::exception {
  ClipboardException(std::string message, uint32_t error) : message_(std::move(message)), error_(error) {}
  const char* what() const noexcept override { return message_.c_str(); }
  uint32_t error() const { return error_; }

 private:
  std::string message_;
  uint32_t error_;
};

// Closes the clipboard when this copy opened it and drops the text it
// still holds.
struct ClipboardGuard {
  platform::clipboard::Clipboard* board = nullptr;
  bool opened = false;
  std::optional<std::string> memory;
  ~ClipboardGuard();
};

// Puts `text` on the clipboard as plain text. Throws ClipboardException
// with the error code: "OpenClipboard fail" when another program has the
// clipboard open, "SetClipboardData fail" when the text cannot be stored
// (allocation and locking cannot fail here).
void SetClipboardText(std::string_view text);

}  // namespace base::clipboard
