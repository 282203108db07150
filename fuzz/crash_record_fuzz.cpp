// Crash record files left in the user's data folder: no crash on any text,
// nothing past the size limit is trusted, and a record that parses is
// written back by the handler's formatting to the same facts.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "platform/crash_record.h"

namespace crash = platform::crash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto record = crash::ParseRecord(text);
  if (!record) return 0;
  if (text.size() > crash::kMaxRecordBytes) std::abort();
  const crash::CrashFacts& facts = record->facts;
  std::string again;
  for (int i = 0; i < crash::RecordLineCount(facts); ++i) {
    platform::FixedText line;
    crash::FormatRecordLine(facts, i, line);
    again += line.view();
  }
  for (int i = 0; i < crash::kEventCount; ++i) {
    if (record->kept[i]) {
      platform::FixedText line;
      crash::FormatKeptLine(i, line);
      again += line.view();
    }
  }
  auto reparsed = crash::ParseRecord(again);
  if (!reparsed) std::abort();
  const crash::CrashFacts& other = reparsed->facts;
  if (other.code != facts.code || other.address != facts.address || other.frame_count != facts.frame_count ||
      other.module.base != facts.module.base || std::strcmp(other.module.name, facts.module.name) != 0) {
    std::abort();
  }
  for (int i = 0; i < facts.frame_count; ++i) {
    if (other.frames[i] != facts.frames[i] || other.frame_modules[i].base != facts.frame_modules[i].base ||
        std::strcmp(other.frame_modules[i].name, facts.frame_modules[i].name) != 0) {
      std::abort();
    }
  }
  for (int i = 0; i < crash::kEventCount; ++i) {
    if (reparsed->kept[i] != record->kept[i]) std::abort();
  }
  // Every line the handler writes fits its buffer whole.
  for (int i = 0; i < crash::CrashLineCount(facts); ++i) {
    platform::FixedText line;
    crash::FormatCrashLine(facts, i, line);
    if (line.view().size() >= platform::FixedText::kCapacity) std::abort();
  }
  return 0;
}
