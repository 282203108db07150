/*
 * Keeps a process-wide list of pointers to caller-owned resource entries behind one mutex:
 * Register adds entries or replaces matching ones, Find scans the list in order, and
 * ClearForTesting empties it. Entries match by id and by type, compared case-insensitively. The
 * build version comes from a compile-time macro.
 */
#include "platform/resources.h"

#include <strings.h>

#include <mutex>
#include <vector>

#ifndef VELMARS_BUILD_VERSION
#define VELMARS_BUILD_VERSION "0.0.0.0"
#endif

namespace platform::resources {
namespace {

// Function-local statics are built on first call, so a registration running during static
// initialisation in another translation unit finds the mutex and the list ready.
std::mutex& TableMutex() {
  static std::mutex m;
  return m;
}

std::vector<const Resource*>& Table() {
  static std::vector<const Resource*> entries;
  return entries;
}

// The lengths are compared first so that "CUSTOM" does not match "CUSTOMX"; strncasecmp then
// compares a.size() bytes, which is all of b.
bool SameType(std::string_view a, const char* b) {
  return a.size() == std::char_traits<char>::length(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}

}  // namespace

void Register(const Resource* table, size_t count) {
  std::lock_guard<std::mutex> lock(TableMutex());
  for (size_t i = 0; i < count; ++i) {
    const Resource* entry = &table[i];
    bool replaced = false;
    for (auto& existing : Table()) {
      // Every matching entry already listed is replaced, not only the first. The list keeps a
      // pointer into the caller's table, not a copy.
      if (existing->id == entry->id && SameType(existing->type, entry->type)) {
        existing = entry;
        replaced = true;
      }
    }
    if (!replaced) Table().push_back(entry);
  }
}

void ClearForTesting() {
  std::lock_guard<std::mutex> lock(TableMutex());
  Table().clear();
}

const Resource* Find(std::string_view type, uint32_t id) {
  std::lock_guard<std::mutex> lock(TableMutex());
  for (const Resource* entry : Table()) {
    if (entry->id == id && SameType(type, entry->type)) return entry;
  }
  return nullptr;
}

std::string BuildVersion() { return VELMARS_BUILD_VERSION; }

}  // namespace platform::resources
