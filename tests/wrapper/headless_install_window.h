// The fixture the install window's headless tests share: a fresh machine, a
// loop without a display on a manual clock, made interactive by an idle hook
// (so the start card waits for its click), and the pinned fonts.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "foundation/product_services.h"
#include "foundation/registry.h"
#include "global_config/g_config.h"
#include "platform/ui/clock.h"
#include "support/test_sysroot.h"
#include "support/ui/ui_test_support.h"
#include "wrapper/install_window.h"

// The product was there before the run (before its first query): control
// bit 8 keeps it.
inline void MarkProductInstalled(const testing_support::TestSysroot& sysroot) {
  WriteRegistryString(HKEY_CURRENT_USER, product::ComponentRegistryKey(1), "Version", "3.0.100.1");
  WriteRegistryString(HKEY_CURRENT_USER, product::BaseRegistryKey(), "Version", "3.0.100.1");
  const auto dir = sysroot.Host(product::MainClientVersionDirectory());
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "PlayHarbor.exe") << "x";
  std::ofstream(dir / "PlayHarborEmulator.exe") << "x";
  ASSERT_TRUE(GConfig::IsProductInstalled());
  EXPECT_FALSE(InstallUI::UninstallsOnLeave());
}

class HeadlessInstallWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_testing::PinFonts();
    loop_.ForceHeadless();
    loop_.SetClock(clock_);
    loop_.SetIdleHook([] {});
    GConfig::Instance().default_install_directory = "C:\\Program Files\\Corvane\\PlayHarbor";
  }

  // Creates the window and shows its start card.
  void Open() {
    window_ = std::make_shared<InstallWindow>(loop_);
    ASSERT_TRUE(window_->CreateWindow());
    window_->ShowStartUI();
    window_->Update();
  }
  template <typename T>
  T* Get(const char* name) {
    return window_->Find<T>(name);
  }

  testing_support::TestSysroot sysroot_;
  ui::Loop loop_;
  std::shared_ptr<ui::ManualClock> clock_ = std::make_shared<ui::ManualClock>();
  std::shared_ptr<InstallWindow> window_;
};
