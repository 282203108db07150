/*
 * Maps each Folder to a fixed Windows path. Per-user folders sit under a profile built from the
 * machine facts' user name. Each call also tries to make the matching host folder exist.
 */
#include "platform/special_folders.h"

#include "platform/facts.h"
#include "platform/sysroot.h"
#include "platform/winpath.h"

namespace platform {

std::string SpecialFolderPath(Folder folder) {
  // The system account keeps its profile below System32, as on Windows.
  const std::string user = GetFacts().user_name;
  const std::string profile =
      (user == "SYSTEM") ? "C:\\Windows\\System32\\config\\systemprofile" : "C:\\Users\\" + user;
  std::string path;
  switch (folder) {
    case Folder::kWindows: path = "C:\\Windows"; break;
    case Folder::kSystem32: path = "C:\\Windows\\System32"; break;
    case Folder::kProgramFiles: path = "C:\\Program Files"; break;
    case Folder::kProgramData: path = "C:\\ProgramData"; break;
    case Folder::kRoamingAppData: path = profile + "\\AppData\\Roaming"; break;
    case Folder::kLocalAppData: path = profile + "\\AppData\\Local"; break;
    case Folder::kTemp: path = profile + "\\AppData\\Local\\Temp"; break;
    case Folder::kDesktop: path = profile + "\\Desktop"; break;
    case Folder::kCommonPrograms: path = "C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs"; break;
    case Folder::kUserPrograms: path = profile + "\\AppData\\Roaming\\Microsoft\\Windows\\Start Menu\\Programs"; break;
    case Folder::kUserProfile: path = profile; break;
  }
  // Creation is attempted on every call. If mapping or creation fails, the Windows path is still
  // returned.
  if (auto host = winpath::ToHost(path)) MakeDirs(*host);
  return path;
}

}  // namespace platform
