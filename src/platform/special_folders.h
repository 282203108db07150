// The machine's special folders, as Windows paths.
#pragma once

#include <string>

namespace platform {

enum class Folder {
  kWindows,            // C:\Windows
  kSystem32,           // C:\Windows\System32
  kProgramFiles,       // C:\Program Files
  kProgramData,        // C:\ProgramData
  kRoamingAppData,     // C:\Users\<user>\AppData\Roaming
  kLocalAppData,       // C:\Users\<user>\AppData\Local
  kTemp,               // C:\Users\<user>\AppData\Local\Temp
  kDesktop,            // C:\Users\<user>\Desktop
  kCommonPrograms,     // C:\ProgramData\Microsoft\Windows\Start Menu\Programs
  kUserPrograms,       // ...\AppData\Roaming\Microsoft\Windows\Start Menu\Programs
  kUserProfile,        // C:\Users\<user>
};

// The folder's Windows path (no trailing backslash). The host folder is
// created on first use.
std::string SpecialFolderPath(Folder folder);

}  // namespace platform
