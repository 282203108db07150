/*
 * Builds log text in a fixed buffer and writes it to a descriptor without allocating, for use
 * inside a signal handler. RefreshLocalTimeOffset samples the UTC offset outside the handler and
 * stores it in an atomic. AddLogTime reads that atomic and turns the realtime clock into a local
 * timestamp with its own date arithmetic. Until the first refresh the offset is 0, so times come
 * out in UTC.
 */
#include "platform/signal_safe_text.h"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace platform {
namespace {

std::atomic<long> g_utc_offset_seconds{0};

void AddTwoDigits(FixedText& out, unsigned value) {
  // The extra % 10 keeps only the last two digits, so 123 prints as "23".
  out.Add(static_cast<char>('0' + value / 10 % 10)).Add(static_cast<char>('0' + value % 10));
}

}  // namespace

FixedText& FixedText::Add(std::string_view text) {
  for (char c : text) Add(c);
  return *this;
}

FixedText& FixedText::Add(char c) {
  // Characters beyond kCapacity are dropped silently, and chained calls keep working.
  if (size_ < kCapacity) data_[size_++] = c;
  return *this;
}

FixedText& FixedText::Decimal(uint64_t value) {
  // 20 places fit the largest uint64, 18446744073709551615. The do-while makes 0 print as "0".
  // Digits are produced least significant first, hence the reversed copy.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) Add(digits[--n]);
  return *this;
}

FixedText& FixedText::Hex(uint64_t value, const char* digits) {
  // 16 places cover the 16 nibbles of 64 bits, emitted in reverse as in Decimal.
  char out[16];
  int n = 0;
  do {
    out[n++] = digits[value & 0xf];
    value >>= 4;
  } while (value != 0);
  while (n > 0) Add(out[--n]);
  return *this;
}

FixedText& FixedText::HexUpper(uint64_t value) { return Hex(value, "0123456789ABCDEF"); }

FixedText& FixedText::Pointer(uintptr_t value) { return Add("0x").Hex(value, "0123456789abcdef"); }

bool WriteAll(int fd, std::string_view text) {
  if (fd < 0) return false;
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A return of 0 counts as failure, so the loop cannot spin without progress.
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

void RefreshLocalTimeOffset() {
  time_t now = ::time(nullptr);
  struct tm local {};
  // If localtime_r fails, the previously stored offset stays.
  if (::localtime_r(&now, &local)) g_utc_offset_seconds.store(local.tm_gmtoff);
}

void AddLogTime(FixedText& out) {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  int64_t seconds = static_cast<int64_t>(ts.tv_sec) + g_utc_offset_seconds.load();
  unsigned millis = static_cast<unsigned>(ts.tv_nsec / 1000000);
  int64_t days = seconds / 86400;
  int64_t in_day = seconds % 86400;
  // Division truncates toward zero, so -1 second gives days 0 and in_day -1; this moves it to
  // second 86399 of day -1.
  if (in_day < 0) {
    in_day += 86400;
    --days;
  }
  // Civil date of a day count since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468;
  // Worked example: days 0 gives z 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, and so day
  // 1 of month 1. No year is derived because the format prints none.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  unsigned day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  unsigned month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  out.Add('[');
  AddTwoDigits(out, month);
  out.Add('-');
  AddTwoDigits(out, day);
  out.Add(' ');
  AddTwoDigits(out, static_cast<unsigned>(in_day / 3600));
  out.Add(':');
  AddTwoDigits(out, static_cast<unsigned>(in_day / 60 % 60));
  out.Add(':');
  AddTwoDigits(out, static_cast<unsigned>(in_day % 60));
  out.Add('.');
  // Always three digits, so 7 ms prints as "007".
  out.Add(static_cast<char>('0' + millis / 100)).Add(static_cast<char>('0' + millis / 10 % 10));
  out.Add(static_cast<char>('0' + millis % 10)).Add("] ");
}

}  // namespace platform
