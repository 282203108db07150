/*
 * Maps a client type's numeric id to its channel name. It switches on the raw int32, so any value,
 * including ids the enum does not list, reaches a case.
 */
#include "ipc/client_type.h"

namespace ipc {

std::string ClientTypeName(ClientType type) {
  // 0 and 10007 fall to the default like any unlisted id and get "UNKNOWN", which Send treats as
  // an addressee without a channel.
  switch (static_cast<int32_t>(type)) {
    case 10001: return "AppStore";
    case 10002: return "ZwyzEmulator";
    case 10003: return "ZwyzService";
    case 10004: return "ZwyzUpdate";
    case 10005: return "ZwyzUninstall";
    case 10006: return "ZwyzAssistant";
    case 10008: return "ZwyzInstaller";
    case 10009: return "ZwyzLauncher";
    case 10010: return "ZwyzVirtualFileSystem";
    case 10011: return "ZwyzInstallerDownloader";
    case 10013: return "ZwyzKilnCrashNotifyHelper";
    case 10014: return "MorrowkilnHeadless";
    case 10016: return "PlayHarborBridge";
    case 10017: return "PlayHarborVm";
    case 10019: return "ZwyzSetup";
    case 20001: return "ZwyzPcbccSdk";
    case 20002: return "ZwyzPcbccAssistant";
    case 30001: return "BccpcgameSdk";
    case 40001: return "ZwyzAppstore";
    case 50001: return "ZwyzWyrSdk";
    case 60001: return "ZwyzLarkspurSdk";
    case 70001: return "ZwyzNetbar";
    default: return "UNKNOWN";
  }
}

}  // namespace ipc
