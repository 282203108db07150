// The store-facing install status: every state change of the pipeline is
// sent to the store SDK as message 80001 and, folded, kept in
// install_states.db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "impl/install_interface.h"

inline constexpr int32_t kMsgStoreTaskState = 80001;
inline constexpr const char kDownloadOnlyPkgnamePrefix[] = "com.pcbccsdk.install.";

// Builds the record of `status` (pkgname = prefix + sdk_product when
// download_only, else app_id; percent as "%f", empty when exactly 0;
// installing_market true, notify_source 2, recommend_id = rid, source =
// sdk_product) and hands it to SaveAndSendStoreTask. Runs on the caller's
// thread; failures are not reported.
void SyncStoreTaskState(const std::string& status, bool download_only, const std::string& sdk_product,
                        const std::string& app_id, const std::string& rid, float percent, const std::string& completed,
                        const std::string& total);

// SyncStoreTaskState with the configuration's download-only flag, sdk
// product, app id and rid.
void SyncStoreTaskStateFromConfig(const std::string& status, float percent, const std::string& completed,
                                  const std::string& total);

// Saves the folded record (when it folds to one) into install_states.db,
// then sends the unfolded record to client type 20001 twice: to the
// elevated channel, then to the other. Results are ignored.
void SaveAndSendStoreTask(const StoreTaskRecord& record);

// The record as stored: "Installed" and "paused" stay; the launch and
// update statuses become "Installed"; the install, uninstall, download and
// error statuses become "paused"; any other status gives nullopt (not
// stored). Exact, case-sensitive comparison.
std::optional<StoreTaskRecord> ToPersistedStoreTask(const StoreTaskRecord& record);

// The "%f" text of `percent` widened to double; empty when it is exactly 0.
std::string FormatStorePercent(float percent);
