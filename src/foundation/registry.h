// Text conversions and the registry operations through which all product
// settings are read and written: strings as REG_SZ, numbers as REG_QWORD,
// the 64-bit view. Reads never fail (a missing or mistyped value gives the
// fallback); writes return a boolean.
//
// Narrow strings are UTF-8 everywhere; std::u16string holds UTF-16 where
// UTF-16 itself matters.
#pragma once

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
// Each byte as two upper-case hex digits.
std::string BytesToHex(std::string_view bytes);

std::string ReadRegistryString(HKEY root, std::string_view key, std::string_view name, std::string_view fallback);
uint64_t ReadRegistryQword(HKEY root, std::string_view key, std::string_view name, uint64_t fallback);
bool WriteRegistryString(HKEY root, std::string_view key, std::string_view name, std::string_view value);
bool WriteRegistryQword(HKEY root, std::string_view key, std::string_view name, uint64_t value);
bool HasRegistryQword(HKEY root, std::string_view key, std::string_view name);
bool DeleteRegistryValues(HKEY root, std::string_view key, const std::vector<std::string>& names);
// Refuses (false) an empty key or a hive root.
bool DeleteRegistryTree(HKEY root, std::string_view key);
