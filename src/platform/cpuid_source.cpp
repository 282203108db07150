/*
 * Supplies CPUID answers. HostSource executes the instruction for sub-leaf 0, and on non-x86
 * builds its registers stay zero. CurrentCpuid uses the source installed through an atomic
 * pointer, or the host singleton when none is installed.
 */
#include "platform/cpuid_source.h"

#include <atomic>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

namespace platform {
namespace {

class HostSource : public CpuidSource {
 public:
  CpuidRegisters Query(uint32_t leaf) const override {
    // Zero-initialised, so builds without the instruction return all four registers as 0.
    CpuidRegisters r;
#if defined(__i386__) || defined(__x86_64__)
    __cpuid_count(leaf, 0, r.eax, r.ebx, r.ecx, r.edx);
#else
    (void)leaf;
#endif
    return r;
  }
};

// A function-local static, built on first call, so a query made during another file's static
// initialisation still finds nullptr.
std::atomic<const CpuidSource*>& Override() {
  static std::atomic<const CpuidSource*> source{nullptr};
  return source;
}

}  // namespace

const CpuidSource& HostCpuid() {
  static const HostSource source;
  return source;
}

CpuidRegisters TableCpuid::Query(uint32_t leaf) const {
  auto it = leaves_.find(leaf);
  // An absent leaf answers with default registers, all four zero.
  return it == leaves_.end() ? CpuidRegisters{} : it->second;
}

const CpuidSource& CurrentCpuid() {
  const CpuidSource* s = Override().load();
  return s ? *s : HostCpuid();
}

void SetCpuidSourceForTesting(const CpuidSource* source) { Override().store(source); }

}  // namespace platform
