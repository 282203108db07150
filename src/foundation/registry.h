// Text conversions and the registry operations through which all product
// settings are read and written: strings as REG_SZ, numbers as REG_QWORD,
// the 64-bit view. Reads never fail (a missing or mistyped value gives the
// fallback); writes return a boolean.
//
// Narrow strings are UTF-8 everywhere; std::u16string holds UTF-16 where
// UTF-16 itself matters.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry.h"

using HKEY = platform::reg::Root;
inline constexpr HKEY HKEY_LOCAL_MACHINE = platform::reg::Root::kLocalMachine;
inline constexpr HKEY HKEY_CURRENT_USER = platform::reg::Root::kCurrentUser;
inline constexpr HKEY HKEY_CLASSES_ROOT = platform::reg::Root::kClassesRoot;

// UTF-8 -> UTF-16; empty for empty input. Ill-formed input -> U+FFFD.
std::u16string Utf8ToWide(std::string_view utf8);
// UTF-16 -> UTF-8; empty for empty input.
std::string WideToUtf8(std::u16string_view wide);
// UTF-16 -> the machine's ANSI code page (facts: ansi_code_page), iconv.
std::string WideToAnsi(std::u16string_view wide);
// UTF-8 -> ANSI code page.
std::string Utf8ToAnsi(std::string_view utf8);
// The machine's ANSI code page -> UTF-16, iconv. A byte that does not
// start a character of the code page becomes U+FFFD.
std::u16string AnsiToWide(std::string_view ansi);
// Each byte as two upper-case hex digits.
std::string BytesToHex(std::string_view bytes);

// Process-wide switch: when on, registry work on HKEY_CURRENT_USER would run
// as the user of the active console session. Off at start; the program never
// turns it on, and this machine has no console-session tokens to take.
extern std::atomic<bool> impersonate_console_user;

// Holds an impersonation for its lifetime; releasing one that holds the
// marker reverts the calling thread to its own identity. Move-only.
class ImpersonationGuard {
 public:
  ImpersonationGuard() = default;
  explicit ImpersonationGuard(bool marker) : marker_(marker) {}
  ImpersonationGuard(ImpersonationGuard&& other) noexcept : marker_(other.marker_) { other.marker_ = false; }
  ImpersonationGuard& operator=(ImpersonationGuard&& other) noexcept;
  ImpersonationGuard(const ImpersonationGuard&) = delete;
  ImpersonationGuard& operator=(const ImpersonationGuard&) = delete;
  ~ImpersonationGuard();
  // True when the guard holds the marker (it reverts on release).
  bool holds_marker() const { return marker_; }

 private:
  bool marker_ = false;
};

// Empty guard while `impersonate_console_user` is off; with it on, a guard
// with the marker for HKEY_CURRENT_USER (no token can be had here, so no
// identity changes) and an empty one for the other roots.
ImpersonationGuard ImpersonateForRegistry(HKEY root);

// Reads and writes below take the key, name and value texts up to their
// first zero character, as Windows reads its zero-terminated arguments.

// The value's text when it is REG_SZ or REG_EXPAND_SZ (unexpanded) stored
// with its terminating zero, up to its first zero unit; "" for a value of
// zero units; otherwise (missing, other type, odd size, no terminator, no
// data) the fallback.
std::string ReadRegistryString(HKEY root, std::string_view key, std::string_view name, std::string_view fallback);
// The value when it is REG_QWORD of at most 8 bytes, else the fallback.
uint64_t ReadRegistryQword(HKEY root, std::string_view key, std::string_view name, uint64_t fallback);
// Creates the key (and parents) when missing. Empty name and empty value:
// only ensures the key. Otherwise writes REG_SZ (empty name: the default
// value). True when written.
bool WriteRegistryString(HKEY root, std::string_view key, std::string_view name, std::string_view value);
// Creates the key when missing and writes the 8 bytes as REG_QWORD.
bool WriteRegistryQword(HKEY root, std::string_view key, std::string_view name, uint64_t value);
// True when the value exists as REG_QWORD of at most 8 bytes.
bool HasRegistryQword(HKEY root, std::string_view key, std::string_view name);
// Deletes each named value; true when all are gone afterwards (a missing
// key or value counts as gone).
bool DeleteRegistryValues(HKEY root, std::string_view key, const std::vector<std::string>& names);
// Deletes the key and everything below it, depth-first; true when it is
// gone or never existed. Refuses (false) an empty key or a hive root.
bool DeleteRegistryTree(HKEY root, std::string_view key);
// The same in one transaction, leaving the key's own values named in
// `keep` (and the key, while one of them is left): a process that dies
// halfway has deleted all of it or nothing. True when done or never there.
bool DeleteRegistryTreeKeeping(HKEY root, std::string_view key, const std::vector<std::string>& keep);
