/*
 * Keeps a lock-free lookup from code address to loaded module for crash handling.
 * RefreshModuleTable walks the loader's objects with dl_iterate_phdr into whichever of the two
 * fixed tables is not current, then publishes it through g_current. The walk is skipped when the
 * loader's add and remove counters match the last walk. FindModule reads only the published table,
 * without locks or allocation. FreezeModuleTable stops later refreshes, so a table being read is
 * never refilled.
 */
#include "platform/module_table.h"

#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace platform::crash {
namespace {

constexpr size_t kMaxModules = 512;

struct Module {
  uintptr_t start;
  uintptr_t end;
  char name[kModuleNameMax];
};

struct Table {
  size_t count = 0;
  Module modules[kMaxModules];
};

// Two tables: a refresh fills the one not in use, then switches.
Table g_tables[2];
// -1 until the first refresh publishes a table; until then FindModule returns the default
// "Unknown" result.
std::atomic<int> g_current{-1};
std::atomic<bool> g_frozen{false};
std::mutex g_refresh_mutex;
// Counters of the walk behind the current table; the match also needs g_current >= 0, so the first
// refresh always fills a table.
unsigned long long g_seen_adds = ~0ull;
unsigned long long g_seen_subs = ~0ull;

// Keeps the text after the last '/' or '\', cut to kModuleNameMax - 1 bytes; "/usr/lib/libc.so.6"
// gives "libc.so.6", and a path ending in '/' gives "Unknown".
void CopyName(char* out, const char* path) {
  const char* name = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  size_t i = 0;
  for (; name[i] && i + 1 < kModuleNameMax; ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // The name goes into one-line records and log lines.
    out[i] = (c < 0x20 || c == 0x7f) ? '?' : name[i];
  }
  out[i] = '\0';
  if (i == 0) std::strcpy(out, "Unknown");
}

const char* ProgramPath() {
  static char path[4096];
  static std::once_flag once;
  std::call_once(once, [] {
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
    // readlink does not terminate the text; on failure (-1) the path is empty and CopyName turns
    // it into "Unknown".
    path[n > 0 ? n : 0] = '\0';
  });
  return path;
}

struct Walk {
  Table* table;
  bool changed = true;
  bool first = true;
  uintptr_t page = 4096;
};

int AddModule(dl_phdr_info* info, size_t size, void* data) {
  auto* walk = static_cast<Walk*>(data);
  if (walk->first) {
    walk->first = false;
    // dlpi_adds and dlpi_subs exist only when `size` covers them; otherwise every refresh rebuilds
    // the table.
    if (size >= offsetof(dl_phdr_info, dlpi_subs) + sizeof(info->dlpi_subs)) {
      if (info->dlpi_adds == g_seen_adds && info->dlpi_subs == g_seen_subs && g_current.load() >= 0) {
        walk->changed = false;
        // Nonzero stops the walk; the half-filled spare table is not published because changed is
        // false.
        return 1;
      }
      g_seen_adds = info->dlpi_adds;
      g_seen_subs = info->dlpi_subs;
    }
  }
  Table* table = walk->table;
  if (table->count >= kMaxModules) return 0;
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    // Rounds down to the page start, e.g. 0x401234 with 4096-byte pages gives 0x401000.
    start &= ~(walk->page - 1);  // where the loader mapped it
    uintptr_t end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
    if (start < low) low = start;
    if (end > high) high = end;
  }
  // An object with no PT_LOAD segment leaves low at UINTPTR_MAX and high at 0, so it gets no
  // entry.
  if (high <= low) return 0;
  Module& m = table->modules[table->count++];
  m.start = low;
  m.end = high;
  // The main program comes with an empty dlpi_name, so its path is taken from /proc/self/exe.
  const char* path = info->dlpi_name && info->dlpi_name[0] ? info->dlpi_name : ProgramPath();
  CopyName(m.name, path);
  return 0;
}

}  // namespace

void RefreshModuleTable() {
  std::lock_guard<std::mutex> lock(g_refresh_mutex);
  if (g_frozen.load()) return;
  int next = g_current.load() == 0 ? 1 : 0;
  Walk walk{&g_tables[next]};
  long page = ::sysconf(_SC_PAGESIZE);
  if (page > 0) walk.page = static_cast<uintptr_t>(page);
  walk.table->count = 0;
  ::dl_iterate_phdr(&AddModule, &walk);
  // Published only after the walk completes, so a reader never sees a table still being filled.
  if (walk.changed) g_current.store(next);
}

ModuleRef FindModule(uintptr_t address) {
  ModuleRef found;
  int current = g_current.load();
  if (current < 0 || address == 0) return found;
  const Table& table = g_tables[current];
  for (size_t i = 0; i < table.count; ++i) {
    const Module& m = table.modules[i];
    // Ranges are half-open and the first match in walk order wins; base is the page-aligned start
    // of the lowest segment.
    if (address >= m.start && address < m.end) {
      std::memcpy(found.name, m.name, sizeof(found.name));
      found.base = m.start;
      return found;
    }
  }
  return found;
}

void FreezeModuleTable() { g_frozen.store(true); }

}  // namespace platform::crash
