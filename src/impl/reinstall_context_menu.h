// The product's context-menu handlers, registered again when a
// half-installed product returns to normal mode. Which handlers apply
// depends on the machine's Windows version.
#pragma once

#include "platform/facts.h"

// What the Windows version calls for.
struct ContextMenuPlan {
  bool run_win11_menu_app = false;  // Windows 11: "PCbccContextMenuApp.exe /i"
  bool register_shell_extension = false;  // Windows 10 or later: regsvr32 of "context_menu_ext.dll"
};

// Windows 11: major 10 and build (low 16 bits) 22000 or later. Windows 10
// or later: major 10 or more, or version 6.4.
ContextMenuPlan PlanContextMenuRegistration(const platform::WindowsVersion& version);

// Runs the plan for this machine's version (each program hidden, waiting
// at most 15000 ms, exit code ignored), then registers
// "VelmarsAiAssistantContextMenu.dll" with regsvr32 whenever it exists, on
// every version. All files are in the main client's version folder (created
// when missing). Always true.
bool RegisterContextMenuHandlers();
