// Resources linked into the program: byte arrays keyed by type and id (the
// skin zip "ZIPRES" 102, the archive engine "CUSTOM" 103). A translation
// unit of the program registers its tables with a static
// ResourceRegistration; lookups find them by type (case-insensitive, as
// Windows compares resource types) and id.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::resources {

struct Resource {
  const char* type;      // "ZIPRES", "CUSTOM", ...
  uint32_t id;
  const unsigned char* data;
  size_t size;
};

// Adds `count` entries; an entry of a type and id already present replaces
// it. The table must outlive every lookup (static data).
void Register(const Resource* table, size_t count);

// Removes every registered entry (tests).
void ClearForTesting();

// The entry, or nullptr when none is registered.
const Resource* Find(std::string_view type, uint32_t id);

// Registers a table at static initialisation.
struct ResourceRegistration {
  ResourceRegistration(const Resource* table, size_t count) { Register(table, count); }
};

// The build's four-number version ("3.0.100.1"), the program's file version.
std::string BuildVersion();

}  // namespace platform::resources
