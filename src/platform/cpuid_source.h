// Where CPUID answers come from: the processor itself through <cpuid.h>, or
// a table that a test puts in its place.
#pragma once

#include <cstdint>
#include <map>

namespace platform {

struct CpuidRegisters {
  uint32_t eax = 0;
  uint32_t ebx = 0;
  uint32_t ecx = 0;
  uint32_t edx = 0;
};

class CpuidSource {
 public:
  virtual ~CpuidSource() = default;
  // The registers of `leaf` (sub-leaf 0). Never consults the highest
  // supported leaf first, as the raw instruction does not.
  virtual CpuidRegisters Query(uint32_t leaf) const = 0;
};

// The processor of this machine. All zero on a processor without CPUID.
const CpuidSource& HostCpuid();

// A fixed table; a leaf it lacks answers all zero.
class TableCpuid : public CpuidSource {
 public:
  TableCpuid() = default;
  explicit TableCpuid(std::map<uint32_t, CpuidRegisters> leaves) : leaves_(std::move(leaves)) {}
  void Set(uint32_t leaf, CpuidRegisters regs) { leaves_[leaf] = regs; }
  CpuidRegisters Query(uint32_t leaf) const override;

 private:
  std::map<uint32_t, CpuidRegisters> leaves_;
};

// The source the system information uses: HostCpuid() unless a test has
// set another. Set it before the first query; nullptr restores the host.
const CpuidSource& CurrentCpuid();
void SetCpuidSourceForTesting(const CpuidSource* source);

}  // namespace platform
