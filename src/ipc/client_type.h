// The participants of the platform's IPC: every process registers as one
// client type, whose name is its channel name and the last part of its
// presence-mutex name.
#pragma once

#include <cstdint>
#include <string>

namespace ipc {

enum ClientType : int32_t {
  Unknown = 0,
  AppStore = 10001,
  ZwyzEmulator = 10002,
  ZwyzService = 10003,
  ZwyzUpdate = 10004,
  ZwyzUninstall = 10005,
  ZwyzAssistant = 10006,
  Unnamed10007 = 10007,  // reserved id without a channel
  ZwyzInstaller = 10008,
  ZwyzLauncher = 10009,
  ZwyzVirtualFileSystem = 10010,
  ZwyzInstallerDownloader = 10011,
  ZwyzKilnCrashNotifyHelper = 10013,
  MorrowkilnHeadless = 10014,
  PlayHarborBridge = 10016,
  PlayHarborVm = 10017,
  ZwyzSetup = 10019,
  ZwyzPcbccSdk = 20001,
  ZwyzPcbccAssistant = 20002,
  BccpcgameSdk = 30001,
  ZwyzAppstore = 40001,
  ZwyzWyrSdk = 50001,
  ZwyzLarkspurSdk = 60001,
  ZwyzNetbar = 70001,
};

// The type's name, "UNKNOWN" for 0, 10007 and every id outside the table.
// A type named "UNKNOWN" has no channel.
std::string ClientTypeName(ClientType type);

}  // namespace ipc
