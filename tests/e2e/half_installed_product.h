// A product installed but not fully: the main client installed by a first
// silent run from a package without the store UI library, for the repair
// tests of the silent caller and of the window.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <string>

#include "e2e/e2e_install_env.h"
#include "foundation/product_env.h"
#include "global_config/g_config.h"
#include "impl/reinstall_store_ui.h"

namespace e2e {

inline constexpr const char kStoreUiLibrary[] = "STORE-UI-LIBRARY";

inline std::string ReadText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Installs the main client with a first silent run; the product environment
// of this process then points at that product. The runs that follow get a
// headless window (a half-installed product is repaired in the window) until
// the test exports a display.
inline void InstallHalfway(InstallEnv& env) {
  ::unsetenv("DISPLAY");
  env.AddPackage({});
  env.StartServers();
  env.Stamp();
  ASSERT_EQ(env.RunSilent(), 0) << env.Log();
  MultiInst::Instance().ResetForTesting();
  MultiInst::Instance().Init("PlayHarbor");
  ASSERT_FALSE(fs::exists(env.sysroot().Host(GetStoreUiDllPath())));
}

// The backup the repair puts back as the store UI library.
inline void PutStoreUiBackup(InstallEnv& env) {
  const fs::path backup = env.sysroot().Host(store_ui::support::StoreUiBackupPath());
  fs::create_directories(backup.parent_path());
  std::ofstream(backup, std::ios::binary) << kStoreUiLibrary;
}

inline bool StoreUiLibraryRestored(InstallEnv& env) {
  return ReadText(env.sysroot().Host(GetStoreUiDllPath())) == kStoreUiLibrary;
}

}  // namespace e2e
