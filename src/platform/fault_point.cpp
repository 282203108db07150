/*
 * Crashes the process on purpose when VELMARS_FAULT_POINT names the point being passed. FaultPoint
 * matches the "<point>:" prefix and hands the text after the colon to one of two noinline helpers,
 * which raise SIGSEGV and SIGBUS respectively.
 */
#include "platform/fault_point.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

[[gnu::noinline]] void WriteThroughNull() {
  // Both the pointer and its target are volatile, so the store is neither dropped nor folded away.
  volatile int* volatile nowhere = nullptr;
  *nowhere = 1;
}

[[gnu::noinline]] void ReadPastTheFile() {
  const int fd = ::memfd_create("velmars-fault", MFD_CLOEXEC);
  const long page = ::sysconf(_SC_PAGESIZE);
  // Maps one page of a zero-length memfd, so its first byte lies past the end of the file and
  // reading it raises SIGBUS. If no mapping can be made, the process aborts instead and the test
  // still sees a crash.
  void* mapped = fd < 0 ? MAP_FAILED : ::mmap(nullptr, static_cast<size_t>(page), PROT_READ, MAP_SHARED, fd, 0);
  if (mapped == MAP_FAILED) std::abort();
  (void)*static_cast<volatile const char*>(mapped);  // the file is empty
}

}  // namespace

void FaultPoint(std::string_view point) {
  const char* asked = std::getenv("VELMARS_FAULT_POINT");
  if (!asked) return;
  const std::string_view spec(asked);
  // With "open:segv", point "open" matches, while "opener:segv" and a bare "open" do not.
  if (spec.size() <= point.size() || spec.substr(0, point.size()) != point || spec[point.size()] != ':') return;
  const std::string_view how = spec.substr(point.size() + 1);
  // Any other text after the colon falls through, and nothing happens.
  if (how == "segv") WriteThroughNull();
  if (how == "bus") ReadPastTheFile();
}

}  // namespace platform
