/*
 * Puts the store UI library back from its backup copy. RestoreStoreUiDll turns both paths into
 * host paths and lets RetryN run CopyBackupOverLibrary up to three times with a scaled pause. Each
 * try copies the backup to "<library>.tmp" and then replaces the library with it. A final failure
 * is logged and reported as false.
 */
#include "impl/reinstall_store_ui.h"

#include <chrono>
#include <filesystem>

#include "foundation/logger.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "platform/file_io.h"
#include "platform/settings.h"
#include "platform/winpath.h"

namespace store_ui::support {

namespace {

constexpr int kRestoreTries = 3;
constexpr std::chrono::milliseconds kRestorePause{1000};

// A try fails when the backup is not a regular file, when the copy fails or when the replace
// fails. The temporary file is then removed, and overwrite_existing lets the next try reuse its
// name.
bool CopyBackupOverLibrary(const std::filesystem::path& backup, const std::filesystem::path& library) {
  std::filesystem::path temporary = library;
  temporary += ".tmp";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(backup, ec) ||
      !std::filesystem::copy_file(backup, temporary, std::filesystem::copy_options::overwrite_existing, ec) ||
      !platform::ReplaceFile(temporary, library)) {
    std::filesystem::remove(temporary, ec);
    return false;
  }
  return true;
}

}  // namespace

std::string StoreUiBackupPath() {
  // The file name is appended with no separator added.
  return MultiInst::Instance().GetUserDataDirectory(UserDataDirectory::Root) + "velmars.bak";
}

bool RestoreStoreUiDll(const RetrySleeper& sleeper) {
  const std::filesystem::path backup = platform::winpath::ToHostOrInvalid(StoreUiBackupPath());
  const std::filesystem::path library = platform::winpath::ToHostOrInvalid(GetStoreUiDllPath());
  // RetryN takes plain milliseconds, so the scaled pause is converted to an int count.
  const int pause_ms = static_cast<int>(platform::ScaledDuration(kRestorePause).count());
  if (RetryN([&] { return CopyBackupOverLibrary(backup, library); }, kRestoreTries, pause_ms, sleeper)) return true;
  // An empty stand-in library would make the product count as fully
  // installed for good without a working store UI.
  LOG("restore store ui dll failed");
  return false;
}

}  // namespace store_ui::support
