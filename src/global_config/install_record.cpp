/*
 * Keeps the install-in-progress flag as a QWORD value under the product's HKLM key. Mark writes 1,
 * Clear deletes the value, and InProgress counts any nonzero value as set. A missing value reads
 * as 0.
 */
#include "global_config/install_record.h"

#include "foundation/product_env.h"
#include "foundation/registry.h"

namespace {

constexpr char kInstallInProgressValue[] = "InstallInProgress";

std::string ProductKey() { return MultiInst::Instance().GetRegistryKey(ComponentType::Other); }

}  // namespace

bool InstallInProgress() {
  return ReadRegistryQword(HKEY_LOCAL_MACHINE, ProductKey(), kInstallInProgressValue, 0) != 0;
}

bool MarkInstallInProgress() { return WriteRegistryQword(HKEY_LOCAL_MACHINE, ProductKey(), kInstallInProgressValue, 1); }

bool ClearInstallInProgress() { return DeleteRegistryValues(HKEY_LOCAL_MACHINE, ProductKey(), {kInstallInProgressValue}); }

bool DeleteProductKeysKeepingRecord(const std::string& product_key) {
  // Both trees are attempted before the results are combined, so a failed HKLM removal still lets
  // HKCU go.
  const bool machine = DeleteRegistryTreeKeeping(HKEY_LOCAL_MACHINE, product_key, {kInstallInProgressValue});
  const bool user = DeleteRegistryTreeKeeping(HKEY_CURRENT_USER, product_key, {});
  return machine && user;
}
