// Text built in fixed storage with async-signal-safe steps only (no
// allocation, no locale, no lock), for the crash handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

class FixedText {
 public:
  static constexpr size_t kCapacity = 512;

  FixedText& Add(std::string_view text);
  FixedText& Add(char c);
  FixedText& Decimal(uint64_t value);
  // Upper-case hexadecimal digits, no prefix.
  FixedText& HexUpper(uint64_t value);
  // A pointer as {fmt}'s "{:p}" writes it: "0x" and lower-case digits.
  FixedText& Pointer(uintptr_t value);

  std::string_view view() const { return {data_, size_}; }
  void Clear() { size_ = 0; }

 private:
  FixedText& Hex(uint64_t value, const char* digits);

  char data_[kCapacity];
  size_t size_ = 0;  // text beyond the capacity is cut off
};

// Writes all of `text` to `fd` with write(2), retrying on EINTR and short
// writes. False when it could not.
bool WriteAll(int fd, std::string_view text);

// The local time of now as the product log writes it,
// "[MM-DD HH:MM:SS.mmm] ", from the UTC offset taken by
// RefreshLocalTimeOffset (localtime itself is not safe in a handler).
void AddLogTime(FixedText& out);
// Takes the local time zone's current offset (not in a signal handler).
void RefreshLocalTimeOffset();

}  // namespace platform
